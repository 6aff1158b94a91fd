// Include in exactly one file of a test program. Outside the sanitizer build
// it replaces the C allocator so that a test can count live blocks, see the
// largest request and make every calloc of one size fail; under the
// sanitizers it replaces nothing (LeakSanitizer checks leaks there) and the
// tests that need it skip.
#ifndef TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define TESTS_SUPPORT_COUNTING_ALLOCATOR_H

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)

namespace fiptest {
constexpr bool kAllocatorReplaced = false;
inline long live_blocks()
{
    return 0;
}
inline size_t largest_request()
{
    return 0;
}
inline void reset_largest_request() {}
inline void fail_calloc_of_size(size_t) {}
}  // namespace fiptest

#else

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
}

namespace fiptest {
constexpr bool kAllocatorReplaced = true;
inline std::atomic<long> g_live_blocks{0};
inline std::atomic<size_t> g_largest_request{0};
inline std::atomic<size_t> g_fail_calloc_bytes{0};

inline void note_request(size_t bytes)
{
    size_t seen = g_largest_request.load();
    while (bytes > seen && !g_largest_request.compare_exchange_weak(seen, bytes)) {
    }
}
inline long live_blocks()
{
    return g_live_blocks.load();
}
inline size_t largest_request()
{
    return g_largest_request.load();
}
inline void reset_largest_request()
{
    g_largest_request = 0;
}
// 0: no calloc fails.
inline void fail_calloc_of_size(size_t bytes)
{
    g_fail_calloc_bytes = bytes;
}
}  // namespace fiptest

extern "C" void* malloc(size_t size)
{
    fiptest::note_request(size);
    void* p = __libc_malloc(size);
    if (p != nullptr)
        ++fiptest::g_live_blocks;
    return p;
}

extern "C" void* calloc(size_t count, size_t size)
{
    fiptest::note_request(count * size);
    const size_t fail = fiptest::g_fail_calloc_bytes.load();
    if (fail != 0 && count * size == fail)
        return nullptr;
    void* p = __libc_calloc(count, size);
    if (p != nullptr)
        ++fiptest::g_live_blocks;
    return p;
}

extern "C" void* realloc(void* ptr, size_t size)
{
    if (ptr == nullptr)
        return malloc(size);
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    fiptest::note_request(size);
    return __libc_realloc(ptr, size);
}

extern "C" void free(void* ptr)
{
    if (ptr != nullptr)
        --fiptest::g_live_blocks;
    __libc_free(ptr);
}

#endif
#endif

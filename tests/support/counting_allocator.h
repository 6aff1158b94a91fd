// Include in exactly one file of a test program. Outside the sanitizer build
// it replaces the C allocator so that a test can count live blocks and
// bytes, see the largest request and the most bytes live at once, refuse
// large requests and make every calloc of one size fail. Under
// AddressSanitizer only calloc is wrapped, around the sanitizer's own, so
// that the failures can still be made (LeakSanitizer checks leaks there);
// the tests that count skip.
#ifndef TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define TESTS_SUPPORT_COUNTING_ALLOCATOR_H

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define FIPTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIPTEST_ASAN 1
#endif
#endif

#if defined(FIPTEST_ASAN)

extern "C" void* __interceptor_calloc(size_t count, size_t size);

namespace fiptest {
constexpr bool kAllocatorReplaced = false;
inline std::atomic<size_t> g_fail_calloc_bytes{0};
inline long live_blocks()
{
    return 0;
}
inline size_t largest_request()
{
    return 0;
}
inline void reset_largest_request() {}
inline long long peak_bytes()
{
    return 0;
}
inline void reset_peak_bytes() {}
inline void refuse_requests_above(size_t) {}
// 0: no calloc fails.
inline void fail_calloc_of_size(size_t bytes)
{
    g_fail_calloc_bytes = bytes;
}
}  // namespace fiptest

extern "C" void* calloc(size_t count, size_t size)
{
    const size_t fail = fiptest::g_fail_calloc_bytes.load();
    if (fail != 0 && count * size == fail)
        return nullptr;
    return __interceptor_calloc(count, size);
}

#else

#include <malloc.h>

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
inline std::atomic<size_t> g_refuse_above{0};
inline std::atomic<long long> g_live_bytes{0};
inline std::atomic<long long> g_peak_bytes{0};
inline std::atomic<long long> g_bytes_at_reset{0};

// Notes the request; false when it is to be refused.
inline bool note_request(size_t bytes)
{
    size_t seen = g_largest_request.load();
    while (bytes > seen && !g_largest_request.compare_exchange_weak(seen, bytes)) {
    }
    const size_t limit = g_refuse_above.load();
    return limit == 0 || bytes <= limit;
}
inline void note_live_bytes(long long change)
{
    const long long now = g_live_bytes += change;
    long long peak = g_peak_bytes.load();
    while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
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
// The most bytes live at once since the last reset, over those live then.
inline long long peak_bytes()
{
    return g_peak_bytes.load() - g_bytes_at_reset.load();
}
inline void reset_peak_bytes()
{
    g_bytes_at_reset = g_live_bytes.load();
    g_peak_bytes = g_bytes_at_reset.load();
}
// 0: no calloc fails.
inline void fail_calloc_of_size(size_t bytes)
{
    g_fail_calloc_bytes = bytes;
}
// 0: none refused. Larger requests fail, so that a runaway allocation shows
// in largest_request() without being made.
inline void refuse_requests_above(size_t bytes)
{
    g_refuse_above = bytes;
}
}  // namespace fiptest

extern "C" void* malloc(size_t size)
{
    if (!fiptest::note_request(size))
        return nullptr;
    void* p = __libc_malloc(size);
    if (p != nullptr) {
        ++fiptest::g_live_blocks;
        fiptest::note_live_bytes(static_cast<long long>(malloc_usable_size(p)));
    }
    return p;
}

extern "C" void* calloc(size_t count, size_t size)
{
    if (!fiptest::note_request(count * size))
        return nullptr;
    const size_t fail = fiptest::g_fail_calloc_bytes.load();
    if (fail != 0 && count * size == fail)
        return nullptr;
    void* p = __libc_calloc(count, size);
    if (p != nullptr) {
        ++fiptest::g_live_blocks;
        fiptest::note_live_bytes(static_cast<long long>(malloc_usable_size(p)));
    }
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
    if (!fiptest::note_request(size))
        return nullptr;
    const long long before = static_cast<long long>(malloc_usable_size(ptr));
    void* p = __libc_realloc(ptr, size);
    if (p != nullptr)
        fiptest::note_live_bytes(static_cast<long long>(malloc_usable_size(p)) - before);
    return p;
}

extern "C" void free(void* ptr)
{
    if (ptr != nullptr) {
        --fiptest::g_live_blocks;
        fiptest::note_live_bytes(-static_cast<long long>(malloc_usable_size(ptr)));
    }
    __libc_free(ptr);
}

#endif
#endif

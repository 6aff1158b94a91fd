// Include in exactly one file of a test program: replaces the nothrow
// operator new so that a test can make the library's request records fail.
#ifndef TESTS_SUPPORT_FAILING_NOTHROW_NEW_H
#define TESTS_SUPPORT_FAILING_NOTHROW_NEW_H

#include <atomic>
#include <cstddef>
#include <new>

namespace fiptest {
// While set, nothrow allocations fail.
inline std::atomic<bool> g_fail_nothrow_new{false};
}  // namespace fiptest

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (fiptest::g_fail_nothrow_new.load())
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

#endif

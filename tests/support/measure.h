// Helpers of the benchmarks: standard output silenced while a station loads,
// percentiles of a sample, processor time of a thread or a process.
#ifndef TESTS_SUPPORT_MEASURE_H
#define TESTS_SUPPORT_MEASURE_H

#include <fcntl.h>
#include <unistd.h>

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace fiptest {

// Standard output to /dev/null while alive (the load prints its steps).
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// The p-quantile (0..1) of a sample, nearest rank; 0 for an empty one.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// Nanoseconds of processor the calling thread has used.
inline uint64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Nanoseconds of processor the whole calling process has used.
inline uint64_t process_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Nanoseconds of processor a thread has used, from its directory under
// /proc (the scheduler's own count), 0 when it cannot be read.
inline uint64_t schedstat_cpu_ns(const std::string& task_dir)
{
    std::ifstream in(task_dir + "/schedstat");
    uint64_t ns = 0;
    return in >> ns ? ns : 0;
}

// The same for the first thread of another process.
inline uint64_t process_main_thread_cpu_ns(pid_t pid)
{
    return schedstat_cpu_ns("/proc/" + std::to_string(pid));
}

}  // namespace fiptest

#endif

// What a test sees of another process from outside: its resident memory and
// its open descriptors, read from /proc.
#ifndef TESTS_DRIVER_PROCESS_PROBES_H
#define TESTS_DRIVER_PROCESS_PROBES_H

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace fiptest {

// The process's resident memory in KiB; -1 when it cannot be read.
inline long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The process's open descriptors; -1 when they cannot be listed.
inline int open_descriptors(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

}  // namespace fiptest

#endif

// What a test hands to a program it starts: its environment and argv/envp.
#ifndef FIPTEST_CHILD_ENVIRONMENT_H
#define FIPTEST_CHILD_ENVIRONMENT_H

#include <string>
#include <utility>
#include <vector>

namespace fiptest {

// Names and values; an empty value removes the name.
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment with the overrides applied.
std::vector<std::string> child_environment(const Environment& overrides);

// The null-terminated pointer array of exec over strings that outlive it.
std::vector<char*> exec_pointers(std::vector<std::string>& strings);

}  // namespace fiptest

#endif

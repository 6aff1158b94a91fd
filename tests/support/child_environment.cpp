/*
 * Merges name and value overrides into a copy of this process's environment and turns string lists
 * into the pointer arrays that exec takes.
 */
#include "support/child_environment.h"

extern char** environ;

namespace fiptest {

std::vector<std::string> child_environment(const Environment& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The "=" is part of the match, so an override of FOO leaves FOOBAR=1 alone.
        for (const auto& [name, value] : overrides)
            replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& [name, value] : overrides)
        if (!value.empty())
            env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> exec_pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    // These point into the strings' own buffers, so changing a string or the vector afterwards can
    // leave them dangling.
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace fiptest

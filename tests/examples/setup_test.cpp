// scripts/setup run by a user who is not root: what is missing, and only
// that, is named; with everything there it says nothing. The package
// database and the user are stand-ins on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Setup, NotRootNamesWhatIsMissing)
{
    fiptest::TempDir dir("setup");
    // dpkg-query -W -f=... PACKAGE: installed unless named in FAKE_MISSING.
    const std::string dpkg = dir.write("dpkg-query",
                                       "#!/bin/sh\n"
                                       "for last; do :; done\n"
                                       "case \" $FAKE_MISSING \" in *\" $last \"*) exit 1 ;; esac\n"
                                       "printf 'install ok installed'\n");
    const std::string id = dir.write("id", "#!/bin/sh\necho 1000\n");
    ASSERT_EQ(::chmod(dpkg.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(id.c_str(), 0755), 0);
    const std::string script = std::string(VARNEX_SOURCE_DIR) + "/scripts/setup";
    // Run from a path with white space, the command it names is quoted for the shell.
    ASSERT_EQ(::mkdir((dir.path() + "/a b").c_str(), 0755), 0);
    const std::string spaced = dir.path() + "/a b/setup";
    ASSERT_EQ(::symlink(script.c_str(), spaced.c_str()), 0);
    struct Case {
        std::string missing;
        int status;
        std::string err;
        std::string run = "";  // the script's path, when not the checkout's
    };
    const std::string advice = "); run it as root (sudo " + script + ") to install them\n";
    const Case cases[] = {
        {"", 0, ""},
        {"g++", 1, "scripts/setup: missing packages (g++" + advice},
        {"libopen62541-1.4-dev", 1, "scripts/setup: missing packages (libopen62541-1.4-dev" + advice},
        {"cmake clang libopen62541-1.4-dev", 1,
         "scripts/setup: missing packages (cmake clang libopen62541-1.4-dev" + advice},
        {"g++", 1,
         "scripts/setup: missing packages (g++); run it as root (sudo " + dir.path() +
             "/a\\ b/setup) to install them\n",
         spaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing + " " + c.run);
        const std::string run = c.run.empty() ? script : c.run;
        const std::string command = "PATH=" + dir.path() + ":$PATH FAKE_MISSING='" + c.missing + "' '" + run + "' >" +
            dir.path() + "/out 2>" + dir.path() + "/err </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_file(dir.path() + "/out"), "");
        EXPECT_EQ(read_file(dir.path() + "/err"), c.err);
    }
}

}  // namespace

// A fresh directory for one test, removed with everything in it at the end.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <cstdint>
#include <string>
#include <vector>

namespace fiptest {

class TempDir {
public:
    // Under $TMPDIR (or /tmp), named after prefix; throws std::runtime_error
    // when it cannot be made.
    explicit TempDir(const std::string& prefix = "fiptest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes a file of the directory and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::string path_;
};

}  // namespace fiptest

#endif

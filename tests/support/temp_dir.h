// A private directory for one test, removed with everything in it when the test ends, and small
// helpers for the files in it.
#ifndef VORN_TESTS_SUPPORT_TEMP_DIR_H
#define VORN_TESTS_SUPPORT_TEMP_DIR_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Ties a directory's life to the object's scope, so keep the object alive as long as its paths are
// in use.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string. The
        // parent directory follows TMPDIR, which SandboxEnter points at /tmp.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string Path(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline bool Exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadBytes(const std::string &path) {
    // A file that cannot be opened reads as an empty string; use Exists to tell the two apart.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

#endif  // VORN_TESTS_SUPPORT_TEMP_DIR_H

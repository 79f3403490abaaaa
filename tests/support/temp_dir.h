/*
 * A directory of a test's own under the system's temporary one, made fresh
 * (mkdtemp) and removed with what it holds when the handle goes: runs of the
 * test side by side, again, or after one that crashed never share a file.
 */
#ifndef KESTREL_TESTS_SUPPORT_TEMP_DIR_H
#define KESTREL_TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrel::test {

class TempDir {
  public:
    /* kestrel-<prefix>-XXXXXX */
    explicit TempDir(const std::string &prefix) {
        std::string name =
            (std::filesystem::temp_directory_path() / ("kestrel-" + prefix + "-XXXXXX")).string();
        if (::mkdtemp(name.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace kestrel::test

#endif

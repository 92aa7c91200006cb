// A fresh directory under the system's temporary directory, removed with
// everything in it when the test is done with it.
#ifndef TVK48R_TESTS_TEMP_DIR_H
#define TVK48R_TESTS_TEMP_DIR_H

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

// Things that can stand where a program expects a regular file to read: a
// program must refuse each at once, neither blocking (a FIFO) nor reading
// without end (a device).
enum class not_a_file { directory, fifo, link_to_dev_zero };
inline constexpr not_a_file not_files[] = {not_a_file::directory, not_a_file::fifo, not_a_file::link_to_dev_zero};

const char* describe(not_a_file kind);

// Puts `kind` at `path` (which must not exist yet); false when it cannot.
bool put_not_a_file(const std::filesystem::path& path, not_a_file kind);

struct temp_dir {
    std::filesystem::path path;

    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
    // Names of the directory's entries, sorted.
    std::vector<std::string> names() const;
};

#endif

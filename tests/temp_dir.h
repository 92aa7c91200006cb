// A fresh directory under the system's temporary directory, removed with
// everything in it when the test is done with it.
#ifndef TVK48R_TESTS_TEMP_DIR_H
#define TVK48R_TESTS_TEMP_DIR_H

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Things that can stand where a program expects a regular file to read: a
// program must refuse each at once, neither blocking (a FIFO) nor reading
// without end (a device).
enum class not_a_file { directory, fifo, link_to_dev_zero };
inline constexpr not_a_file not_files[] = {not_a_file::directory, not_a_file::fifo, not_a_file::link_to_dev_zero};

inline const char* describe(not_a_file kind)
{
    switch (kind) {
    case not_a_file::directory:
        return "a directory";
    case not_a_file::fifo:
        return "a FIFO";
    case not_a_file::link_to_dev_zero:
        return "a link to /dev/zero";
    }
    return "?";
}

// Puts `kind` at `path` (which must not exist yet); false when it cannot.
inline bool put_not_a_file(const std::filesystem::path& path, not_a_file kind)
{
    std::error_code ec;
    switch (kind) {
    case not_a_file::directory:
        return std::filesystem::create_directory(path, ec);
    case not_a_file::fifo:
        return ::mkfifo(path.c_str(), 0666) == 0;
    case not_a_file::link_to_dev_zero:
        std::filesystem::create_symlink("/dev/zero", path, ec);
        return !ec;
    }
    return false;
}

struct temp_dir {
    std::filesystem::path path;

    temp_dir()
    {
        static std::atomic<int> serial{0};
        path = std::filesystem::temp_directory_path() /
               ("tvk48r-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
    // Names of the directory's entries, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

#endif

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test is done with it.
#ifndef TVK48R_TESTS_TEMP_DIR_H
#define TVK48R_TESTS_TEMP_DIR_H

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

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

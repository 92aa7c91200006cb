/*
 * Gives each test a scratch directory of its own and places things there that are not regular
 * files.
 */
#include "temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>

const char* describe(not_a_file kind)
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

bool put_not_a_file(const std::filesystem::path& path, not_a_file kind)
{
    std::error_code ec;
    switch (kind) {
    case not_a_file::directory:
        // Also false, without an error, when a directory already stands there.
        return std::filesystem::create_directory(path, ec);
    case not_a_file::fifo:
        return ::mkfifo(path.c_str(), 0666) == 0;
    case not_a_file::link_to_dev_zero:
        std::filesystem::create_symlink("/dev/zero", path, ec);
        return !ec;
    }
    return false;
}

temp_dir::temp_dir()
{
    static std::atomic<int> serial{0};
    // The process id keeps concurrent test processes apart, the serial number keeps objects within
    // one process apart.
    path = std::filesystem::temp_directory_path() /
           ("tvk48r-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    // An earlier process with the same id may have left a directory behind; the test must start
    // with an empty one.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
}

temp_dir::~temp_dir()
{
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the process if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string> temp_dir::names() const
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

/*
 * Opens regular files by path, following symbolic links by hand, and reads them up to a limit.
 * open_regular lets resolve_links walk the chain, with may_follow judging each link, then opens
 * the final name and checks the descriptor it got. read_text adds read_up_to on top. open_regular
 * reports through errno and -1, while resolve_links and the readers return the error number, 0 for
 * success.
 */
#include "open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "unique_fd.h"

namespace fileio {

// "a" gives ".", "/a" gives "/", "/x/a" gives "/x".
std::string dir_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// In a sticky directory that others may write, such as /tmp, a link counts only when this user or
// the directory's owner owns it; elsewhere it is followed. On false, errno holds the reason.
bool may_follow(const std::string& link)
{
    struct stat ls {};
    struct stat ds {};
    if (::lstat(link.c_str(), &ls) != 0 || ::stat(dir_of(link).c_str(), &ds) != 0)
        return false;
    const bool shared = (ds.st_mode & S_ISVTX) && (ds.st_mode & S_IWOTH);
    if (!shared || ls.st_uid == ::geteuid() || ls.st_uid == ds.st_uid)
        return true;
    errno = EACCES;
    return false;
}

int resolve_links(const std::string& path, std::string& target)
{
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A missing name also ends the walk with success, so that the open can create it or report
        // the error itself.
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        if (!may_follow(target))
            return errno ? errno : EACCES;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
        if (n < 0)
            return errno;
        const std::string link(buf, static_cast<std::size_t>(n));
        // A relative target starts at the link's own directory: /a/b pointing to c gives /a/c.
        target = link.front() == '/' ? link : dir_of(target) + "/" + link;
    }
    // Reached after 40 links, which also ends a cycle.
    return ELOOP;
}

int open_regular(const std::string& path, int flags, mode_t mode)
{
    std::string target;
    if (const int e = resolve_links(path, target)) {
        errno = e;
        return -1;
    }
    // O_NOFOLLOW: a link put in place since it was examined is refused.
    unique_fd fd(::open(target.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) {
        if (errno == ENXIO)  // a FIFO without a reader, or a device without its hardware
            errno = EINVAL;
        return -1;
    }
    struct stat st {};
    // Checked on the descriptor, so the answer concerns the very file that was opened.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}

int read_up_to(int fd, std::size_t limit, std::string& out)
{
    out.clear();
    struct stat st {};
    // The extra byte leaves room for the read that finds the end: a 100-byte file is read without
    // growing the buffer. A reported size of 0 may still have content, hence 4096.
    std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    if (room > limit)
        room = limit;
    out.resize(room);
    std::size_t got = 0;
    while (got < limit) {
        if (got == out.size())
            out.resize(got * 2 < limit ? got * 2 : limit);
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            out.clear();
            return e;
        }
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

int read_text(const std::string& path, std::size_t limit, std::string& out)
{
    out.clear();
    const unique_fd fd(open_regular(path, O_RDONLY));
    if (!fd)
        return errno;
    // One byte past the limit tells whether the file holds more.
    if (const int e = read_up_to(fd.get(), limit + 1, out); e != 0) {
        out.clear();
        return e;
    }
    if (out.size() > limit) {
        // Drops a word cut by the limit: with limit 8, "alpha beta" becomes "alpha be", then
        // "alpha ". Text without white space becomes empty, still with success.
        out.resize(limit);
        const std::size_t last = out.find_last_of(" \t\n\v\f\r");
        out.resize(last == std::string::npos ? 0 : last + 1);
    }
    return 0;
}

std::string open_error_text(int error) { return error == EINVAL ? "not a regular file" : std::strerror(error); }

}  // namespace fileio

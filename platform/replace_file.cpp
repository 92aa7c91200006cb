#include "replace_file.h"

#include "open_file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <utility>

namespace fileio {

replace_seams seams;

namespace {

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool sync(int fd) { return (seams.sync ? seams.sync(fd) : ::fsync(fd)) == 0; }

replace_result failed(const std::string& where, int error = errno) { return {error ? error : EIO, where}; }

// A name for the temporary of `target` in its directory that no other run
// chooses.
std::string temp_name(const std::string& target, int attempt)
{
    if (seams.temp_name)
        return seams.temp_name(target, attempt);
    const std::string dir = dir_of(target);
    const auto slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    static unsigned serial = 0;
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%lx.tmp", static_cast<long>(::getpid()), ++serial,
                  static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(attempt) << 20));
    return dir + "/." + base + suffix;
}

constexpr int name_attempts = 100;

// Tries `make` with a fresh temporary name until it succeeds or fails for
// another reason than the name being taken.  -1 with errno set on failure.
template <typename Make>
int with_fresh_name(const std::string& target, std::string& name, Make make)
{
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        name = temp_name(target, attempt);
        const int r = make(name.c_str());
        if (r >= 0 || errno != EEXIST)
            return r;
    }
    errno = EEXIST;
    return -1;
}

// Makes the new file beside `target`: unnamed where the filesystem allows
// it (`name` stays empty), else a named one created exclusively.  -1 with
// errno set when the directory takes none.
int create_temp(const std::string& target, mode_t mode, std::string& name)
{
    name.clear();
    // Naming an unnamed file takes /proc, or the privilege to link a descriptor.
    const bool can_link = ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
    if (!seams.named_temporary && can_link) {
        const int fd = ::open(dir_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a filesystem without it.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
    }
    return with_fresh_name(target, name, [mode](const char* n) {
        return ::open(n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
}

// Gives the unnamed file `fd` the name `name`; -1 with errno set.
int link_unnamed(int fd, const char* name)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    // No /proc: the descriptor itself (a privileged caller).
    return ::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
}

replace_result write_in_place(prepared_file& file, std::string_view data)
{
    const int fd = file.existing.get();
    if (::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, data) ||
        ::ftruncate(fd, static_cast<off_t>(data.size())) != 0 || !sync(fd))
        return failed(file.target);
    return {};
}

// Gives the complete new file its name and renames it over the target.
replace_result put_in_place(prepared_file& file)
{
    const bool unnamed = file.temp.empty();
    const std::string& where = unnamed ? file.target : file.temp;
    const auto link = [&](const char* n) { return link_unnamed(file.out.get(), n); };
    if (unnamed && with_fresh_name(file.target, file.temp, link) != 0) {
        file.temp.clear();
        return failed(where);
    }
    if (::close(file.out.release()) != 0)
        return failed(file.temp);
    if (::rename(file.temp.c_str(), file.target.c_str()) != 0)
        return failed(file.target);
    file.committed = true;
    return {};
}

// While commits are deferred: the written files waiting for their sync and
// name, and the failures met so far.
struct deferral {
    bool on = false;
    std::deque<prepared_file> waiting;  // a deque: prepared files do not move
    std::vector<replace_result> failures;
};
// Never destroyed: the program's exit handlers commit what waits, after
// static objects made later than their registration are gone.
deferral& deferred()
{
    static deferral* const d = new deferral;
    return *d;
}

// Syncs every waiting file, then puts each that synced in place.
void put_waiting_in_place()
{
    deferral& d = deferred();
    // Starting every file's write-back first lets the filesystem allocate
    // and write all of them before the first sync, which then commits them
    // together (with delayed allocation each sync would otherwise wait for
    // one file alone).  A failure here shows again in the sync.
    for (prepared_file& f : d.waiting)
        ::sync_file_range(f.out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    std::vector<bool> synced;
    synced.reserve(d.waiting.size());
    for (prepared_file& f : d.waiting) {
        synced.push_back(sync(f.out.get()));
        if (!synced.back())
            d.failures.push_back(failed(f.temp.empty() ? f.target : f.temp));
    }
    for (std::size_t i = 0; i < d.waiting.size(); ++i)
        if (synced[i])
            if (replace_result r = put_in_place(d.waiting[i]); !r)
                d.failures.push_back(std::move(r));
    d.waiting.clear();
}

// Whether a file waiting for its deferred commit replaces the file `st`.
bool waits(const struct stat& st)
{
    for (const prepared_file& f : deferred().waiting) {
        struct stat w {};
        if (::stat(f.target.c_str(), &w) == 0 && w.st_dev == st.st_dev && w.st_ino == st.st_ino)
            return true;
    }
    return false;
}

// Keeps the written file `file` for `commit_deferred`.
replace_result defer(prepared_file& file)
{
    deferral& d = deferred();
    if (d.waiting.size() >= static_cast<std::size_t>(deferred_limit))
        put_waiting_in_place();
    prepared_file& kept = d.waiting.emplace_back();
    kept.target = std::move(file.target);
    kept.temp = std::move(file.temp);
    kept.out = std::move(file.out);
    file.existing.reset();
    // The waiting copy now owns the temporary.
    file.committed = true;
    return {};
}

}  // namespace

prepared_file::~prepared_file()
{
    out.reset();
    existing.reset();
    if (!committed && !temp.empty())
        ::unlink(temp.c_str());
}

replace_result prepare_replacement(const std::string& path, prepared_file& file)
{
    if (const int e = resolve_links(path, file.target))
        return failed(path, e);
    const std::string& target = file.target;

    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    // A file already waiting for its deferred commit goes in place first, so
    // that this replacement starts from it (and one written in place is not
    // overwritten by the older contents later).
    if (exists && waits(old)) {
        put_waiting_in_place();
        exists = ::stat(target.c_str(), &old) == 0;
    }
    if (!exists && errno != ENOENT)
        return failed(target);
    if (exists) {
        if (S_ISDIR(old.st_mode))
            return failed(target, EISDIR);
        if (!S_ISREG(old.st_mode))
            return failed(target, EINVAL);
        // The owner's intent: a file that no write bit allows, or that we
        // may not write, stays as it is (root included).
        if ((old.st_mode & 0222) == 0)
            return failed(target, EACCES);
        file.existing.reset(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
        if (!file.existing)
            return failed(target);
        if (old.st_nlink > 1)
            return {};
    }

    file.out.reset(create_temp(target, exists ? (old.st_mode & 07777) : 0666, file.temp));
    if (!file.out) {
        const int e = errno;
        if (exists && (e == EACCES || e == EPERM || e == EROFS))
            return {};
        return failed(dir_of(target), e);
    }
    if (exists) {
        const std::string& where = file.temp.empty() ? target : file.temp;
        if (::fchmod(file.out.get(), old.st_mode & 07777) != 0)
            return failed(where);
        // The new file keeps the old one's owner where the caller may give it
        // (a privileged caller), and its group where the caller belongs to it.
        if (::geteuid() == 0) {
            if (::fchown(file.out.get(), old.st_uid, old.st_gid) != 0)
                return failed(where);
        } else if (::fchown(file.out.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
            // not a member of the old group: the file takes the caller's
        }
    }
    return {};
}

replace_result commit_replacement(prepared_file& file, std::string_view data)
{
    if (!file.out) {
        if (!file.existing)
            return failed(file.target, EBADF);
        return write_in_place(file, data);
    }
    const std::string& where = file.temp.empty() ? file.target : file.temp;
    if (!write_all(file.out.get(), data))
        return failed(where);
    if (deferred().on)
        return defer(file);
    if (!sync(file.out.get()))
        return failed(where);
    return put_in_place(file);
}

void defer_commits() { deferred().on = true; }

std::vector<replace_result> commit_deferred()
{
    deferral& d = deferred();
    put_waiting_in_place();
    d.on = false;
    return std::exchange(d.failures, {});
}

replace_result replace_file(const std::string& path, std::string_view data)
{
    prepared_file file;
    if (replace_result r = prepare_replacement(path, file); !r)
        return r;
    return commit_replacement(file, data);
}

}  // namespace fileio

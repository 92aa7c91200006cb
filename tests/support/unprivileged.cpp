/*
 * Runs code in forked children that have given up root, while the test process keeps it. The other
 * helpers make that possible: they probe whether nobody can reach the temporary directory, copy
 * programs to where nobody can run them, and hand over files.
 */
#include "unprivileged.h"

namespace unprivileged {

bool drop_to_nobody()
{
    // Groups and gid must go first, because changing them needs the root uid given up last.
    // Setting the real, effective and saved ids together leaves no way back.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody_gid, nobody_gid, nobody_gid) == 0 &&
           ::setresuid(nobody_uid, nobody_uid, nobody_uid) == 0 && ::geteuid() != 0;
}

namespace {

// Whether nobody may search (a directory) or run (a file) `p`, every
// directory on the way included.
bool nobody_reaches(const std::filesystem::path& p)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(drop_to_nobody() && ::access(p.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string unavailable_reason()
{
    if (::geteuid() != 0)
        return "needs root to run a child as nobody (and an unprivileged run cannot make files it may not write)";
    // Probed once per process, as each probe costs a fork.
    static const bool reached = nobody_reaches(std::filesystem::temp_directory_path());
    if (!reached)
        return "nobody cannot reach the temporary directory " + std::filesystem::temp_directory_path().string() +
               " (set TMPDIR to one it can)";
    return {};
}

std::filesystem::path runnable_copy(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    struct copies {
        fs::path dir;
        copies()
        {
            std::string name = (fs::temp_directory_path() / "tvk48r-programs-XXXXXX").string();
            // mkdtemp fills in the X's in place and creates the directory with mode 0700, which
            // the permissions call below opens to nobody.
            if (::mkdtemp(name.data()) == nullptr)
                std::abort();
            dir = name;
            fs::permissions(dir, fs::perms(0755));
        }
        ~copies()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    // Made on first use and removed at normal exit; children leave through _exit, which skips this
    // destructor.
    static const copies made;
    const auto copied = [](const fs::path& from) {
        const fs::path copy = made.dir / from.filename();
        // Copies are keyed by file name alone, so programs from different directories need
        // distinct names.
        if (!fs::exists(copy)) {
            fs::copy_file(from, copy);
            fs::permissions(copy, fs::perms(0755));
        }
        return copy;
    };
    if (const fs::path module = path.parent_path() / "tvk_host_pci.so"; fs::exists(module))
        copied(module);
    return copied(path);
}

int run_as_nobody(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit also keeps the child from flushing stdio buffers inherited from the parent. Only
        // the low eight bits of the result survive: 256 would come back as 0.
        if (!drop_to_nobody())
            ::_exit(255);
        ::_exit(body() & 0xFF);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 255;
    return WEXITSTATUS(status);
}

void give_to_nobody(const std::filesystem::path& p)
{
    if (::chown(p.c_str(), nobody_uid, nobody_gid) != 0)
        std::abort();
}

}  // namespace unprivileged

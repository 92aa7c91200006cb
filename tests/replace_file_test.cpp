// Replacing a file's contents: modes, links, temporary files and failures.
#include "replace_file.h"

#include "platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;

std::string get(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

struct stat_of {
    struct stat st {};
    explicit stat_of(const fs::path& p) { ::lstat(p.c_str(), &st); }
    mode_t mode() const { return st.st_mode & 07777; }
};

class replace_file : public ::testing::Test {
protected:
    temp_dir dir;
    std::string path(const char* name) const { return dir.file(name); }
    void TearDown() override { fileio::seams = {}; }
};

// The two kinds of new file: unnamed until complete, and named (where the
// filesystem makes no unnamed files).
struct temp_kind {
    const char* what;
    bool named;
};
constexpr temp_kind temp_kinds[] = {{"unnamed new file", false}, {"named temporary", true}};

TEST_F(replace_file, writes_new_and_existing_files_keeping_the_mode)
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_TRUE(fileio::replace_file(path("new"), "fresh\r\n"));
    EXPECT_EQ(get(path("new")), "fresh\r\n");
    EXPECT_EQ(stat_of(path("new")).mode(), 0666 & ~mask);

    for (const mode_t mode : {0600, 0640, 0755, 0200}) {
        SCOPED_TRACE(mode);
        put(path("old"), "a much longer old content", mode);
        ASSERT_TRUE(fileio::replace_file(path("old"), "short"));
        EXPECT_EQ(stat_of(path("old")).mode(), mode);
        ::chmod(path("old").c_str(), 0600);  // readable for its owner, root or not
        EXPECT_EQ(get(path("old")), "short");
    }
    // Read-only means read-only for every caller, root too.
    for (const mode_t mode : {0444, 0400, 0555}) {
        SCOPED_TRACE(mode);
        put(path("old"), "a much longer old content", mode);
        EXPECT_EQ(fileio::replace_file(path("old"), "short").error, EACCES);
        EXPECT_EQ(get(path("old")), "a much longer old content");
    }
    ::chmod(path("old").c_str(), 0644);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"new", "old"})) << "no temporary file left";
}

TEST_F(replace_file, follows_symbolic_links_and_keeps_hard_links)
{
    fs::create_directory(path("sub"));
    put(path("sub/target"), "old");
    fs::create_symlink("sub/target", path("relative"));
    fs::create_symlink(path("relative"), path("chain"));
    ASSERT_TRUE(fileio::replace_file(path("chain"), "through two links"));
    EXPECT_TRUE(fs::is_symlink(path("chain")));
    EXPECT_TRUE(fs::is_symlink(path("relative")));
    EXPECT_EQ(get(path("sub/target")), "through two links");

    fs::create_symlink("sub/later", path("dangling"));
    ASSERT_TRUE(fileio::replace_file(path("dangling"), "created at the link's target"));
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    EXPECT_EQ(get(path("sub/later")), "created at the link's target");

    put(path("first"), "old old old");
    fs::create_hard_link(path("first"), path("second"));
    const ino_t inode = stat_of(path("first")).st.st_ino;
    ASSERT_TRUE(fileio::replace_file(path("second"), "both"));
    EXPECT_EQ(get(path("first")), "both");
    EXPECT_EQ(stat_of(path("first")).st.st_ino, inode);

    fs::create_symlink("loop", path("loop"));
    EXPECT_EQ(fileio::replace_file(path("loop"), "x").error, ELOOP);
}

// In a sticky world-writable directory another user's link is not
// followed: neither its target nor a dangling link's is written.
TEST_F(replace_file, another_users_link_in_a_shared_directory_is_refused)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    fs::create_directory(path("private"));
    put(path("private/secret"), "root's");
    fs::create_directory(path("shared"));
    ::chmod(path("shared").c_str(), 01777);
    fs::create_symlink(path("private/secret"), path("shared/B0D05F0.pcg"));
    fs::create_symlink(path("private/x"), path("shared/MAdr2.ext"));
    for (const char* name : {"shared/B0D05F0.pcg", "shared/MAdr2.ext"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::lchown(path(name).c_str(), unprivileged::nobody_uid, unprivileged::nobody_gid), 0);
        EXPECT_EQ(fileio::replace_file(path(name), "snapshot text").error, EACCES);
        EXPECT_TRUE(fs::is_symlink(path(name)));
    }
    EXPECT_EQ(get(path("private/secret")), "root's");
    EXPECT_FALSE(fs::exists(path("private/x")));
    // The caller's own link there is followed.
    ASSERT_EQ(::lchown(path("shared/B0D05F0.pcg").c_str(), 0, 0), 0);
    EXPECT_TRUE(fileio::replace_file(path("shared/B0D05F0.pcg"), "snapshot text"));
    EXPECT_EQ(get(path("private/secret")), "snapshot text");
}

TEST_F(replace_file, leaves_other_files_beside_it_alone)
{
    put(path("victim"), "not ours");
    fs::create_symlink(path("victim"), path("MAdr1.ext.tmp"));
    put(path(".MAdr1.ext.tmp"), "a user's file");
    ASSERT_TRUE(fileio::replace_file(path("MAdr1.ext"), "line"));
    EXPECT_EQ(get(path("victim")), "not ours");
    EXPECT_EQ(get(path(".MAdr1.ext.tmp")), "a user's file");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{".MAdr1.ext.tmp", "MAdr1.ext", "MAdr1.ext.tmp", "victim"}));
}

TEST_F(replace_file, refuses_what_is_not_a_regular_file)
{
    fs::create_directory(path("dir"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    struct refusal {
        const char* name;
        int error;
    };
    for (const refusal& c : {refusal{"dir", EISDIR}, refusal{"fifo", EINVAL}, refusal{"missing/file", ENOENT}}) {
        SCOPED_TRACE(c.name);
        const fileio::replace_result r = fileio::replace_file(path(c.name), "x");
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(r.where.empty());
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dir", "fifo"}));
    EXPECT_TRUE(fs::is_empty(path("dir")));
}

TEST_F(replace_file, a_write_that_fails_keeps_the_old_file)
{
    put(path("station.json"), "the good copy");
    const std::string big(1 << 16, 'x');
    for (const temp_kind& kind : temp_kinds) {
        SCOPED_TRACE(kind.what);
        fileio::seams.named_temporary = kind.named;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A file size limit makes the write fail part-way.
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit{1024, 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const fileio::replace_result r = fileio::replace_file(path("station.json"), big);
            const bool names_it = kind.named ? r.where.rfind(path(".station.json."), 0) == 0
                                             : r.where == path("station.json");
            ::_exit(r.error == EFBIG && names_it ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fails with EFBIG naming the file written";
        EXPECT_EQ(get(path("station.json")), "the good copy");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"station.json"}));
    }
}

// The sync seam of the child below: the writer is killed with its new file
// written and not yet in place.
int killed_at_sync(int) { return ::raise(SIGKILL); }

TEST_F(replace_file, a_writer_killed_on_the_way_leaves_no_temporary)
{
    put(path("station.json"), "the good copy");
    for (const char* name : {"station.json", "B0D05F0.pcg"}) {
        SCOPED_TRACE(name);
        const pid_t pid = ::fork();
        if (pid == 0) {
            fileio::seams.sync = killed_at_sync;
            fileio::replace_file(path(name), "new contents");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(get(path("station.json")), "the good copy");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"station.json"}));
    }
}

// A link planted where the temporary is to be named is neither written
// through nor renamed over the target.
std::string planted_first(const std::string& target, int attempt)
{
    return target + (attempt == 0 ? ".planted" : ".fresh");
}

TEST_F(replace_file, a_link_at_the_temporarys_name_is_left_alone)
{
    for (const temp_kind& kind : temp_kinds) {
        SCOPED_TRACE(kind.what);
        temp_dir box;
        const std::string target = box.file("MAdr1.ext");
        put(target, "old");
        put(box.file("victim"), "not ours");
        fs::create_symlink(box.file("victim"), target + ".planted");
        fileio::seams.named_temporary = kind.named;
        fileio::seams.temp_name = planted_first;
        ASSERT_TRUE(fileio::replace_file(target, "line"));
        EXPECT_EQ(get(box.file("victim")), "not ours");
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(get(target), "line");
        EXPECT_EQ(box.names(), (std::vector<std::string>{"MAdr1.ext", "MAdr1.ext.planted", "victim"}));
    }
}

// What the sync seam saw: the size of the file synced, and the target's
// contents at that moment.
struct sync_seen {
    off_t size;
    std::string target;
};
std::vector<sync_seen> syncs;
std::string synced_target;
int record_sync(int fd)
{
    struct stat st {};
    ::fstat(fd, &st);
    syncs.push_back({st.st_size, get(synced_target)});
    return 0;
}

TEST_F(replace_file, the_new_contents_are_synced_before_they_take_the_name)
{
    const struct sync_case {
        const char* what;
        bool named;
        bool exists;
        bool hard_linked;  // written in place
    } cases[] = {
        {"new file", false, false, false},
        {"unnamed new file", false, true, false},
        {"named temporary", true, true, false},
        {"in place", false, true, true},
    };
    const std::string data = "the new contents, longer";
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir box;
        synced_target = box.file("station.json");
        if (c.exists)
            put(synced_target, "old");
        if (c.hard_linked)
            fs::create_hard_link(synced_target, box.file("other"));
        fileio::seams.named_temporary = c.named;
        fileio::seams.sync = record_sync;
        syncs.clear();
        ASSERT_TRUE(fileio::replace_file(synced_target, data));
        ASSERT_EQ(syncs.size(), 1u);
        EXPECT_EQ(syncs[0].size, static_cast<off_t>(data.size()));
        EXPECT_EQ(syncs[0].target, c.hard_linked ? data : c.exists ? "old" : "");
        EXPECT_EQ(get(synced_target), data);
    }
}

// A prepared file that is never committed: the target stays as it was and
// nothing is left beside it.
TEST_F(replace_file, a_prepared_file_not_committed_leaves_nothing)
{
    const struct prepared_case {
        const char* what;
        bool named;
        bool exists;
        bool hard_linked;
    } cases[] = {
        {"new file", false, false, false},
        {"unnamed new file", false, true, false},
        {"named temporary", true, true, false},
        {"named temporary for a new file", true, false, false},
        {"in place", false, true, true},
    };
    for (const prepared_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir box;
        const std::string target = box.file("B0D05F0.pcg");
        if (c.exists)
            put(target, "old");
        if (c.hard_linked)
            fs::create_hard_link(target, box.file("other"));
        const std::vector<std::string> before = box.names();
        fileio::seams.named_temporary = c.named;
        {
            fileio::prepared_file file;
            ASSERT_TRUE(fileio::prepare_replacement(target, file));
        }
        EXPECT_EQ(box.names(), before);
        EXPECT_EQ(get(target), c.exists ? "old" : "");
    }
    // One that cannot be prepared makes nothing.
    fs::create_directory(path("B0D05F0.pcg"));
    fileio::prepared_file file;
    EXPECT_EQ(fileio::prepare_replacement(path("B0D05F0.pcg"), file).error, EISDIR);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"B0D05F0.pcg"}));
}

TEST_F(replace_file, root_keeps_another_users_ownership)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    put(path("theirs"), "old", 0640);
    unprivileged::give_to_nobody(path("theirs"));
    ASSERT_TRUE(fileio::replace_file(path("theirs"), "new"));
    const stat_of s(path("theirs"));
    EXPECT_EQ(s.st.st_uid, unprivileged::nobody_uid);
    EXPECT_EQ(s.st.st_gid, unprivileged::nobody_gid);
    EXPECT_EQ(s.mode(), 0640u);
}

// As an unprivileged user: what the file's and the directory's permissions
// allow.
TEST_F(replace_file, permissions_of_an_unprivileged_caller)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    struct permission_case {
        const char* what;
        mode_t dir_mode;
        mode_t file_mode;  // 0: no file
        bool file_is_nobodys;
        int error;
        const char* contents;  // afterwards
        bool same_inode;
    };
    const permission_case cases[] = {
        {"own writable file", 0755, 0644, true, 0, "new", false},
        {"own read-only file", 0755, 0444, true, EACCES, "old, longer", true},
        {"another user's file", 0777, 0644, false, EACCES, "old, longer", true},
        {"directory takes no new file: written in place", 0555, 0644, true, 0, "new", true},
        {"read-only file in a read-only directory", 0555, 0444, true, EACCES, "old, longer", true},
        {"new file in a read-only directory", 0555, 0, true, EACCES, nullptr, false},
    };
    for (const permission_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir box;
        const fs::path work = box.path / "work";
        fs::create_directory(work);
        ::chmod(box.path.c_str(), 0755);
        const fs::path file = work / "MAdr1.ext";
        ino_t inode = 0;
        if (c.file_mode) {
            put(file, "old, longer", c.file_mode);
            if (c.file_is_nobodys)
                unprivileged::give_to_nobody(file);
            inode = stat_of(file).st.st_ino;
        }
        unprivileged::give_to_nobody(work);
        ::chmod(work.c_str(), c.dir_mode);
        const int error = unprivileged::run_as_nobody([&] { return fileio::replace_file(file.string(), "new").error; });
        ::chmod(work.c_str(), 0755);
        EXPECT_EQ(error, c.error);
        if (c.contents) {
            EXPECT_EQ(get(file), c.contents);
            EXPECT_EQ(stat_of(file).mode(), c.file_mode);
            EXPECT_EQ(stat_of(file).st.st_ino == inode, c.same_inode);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator{}), c.file_mode ? 1 : 0);
    }
}

}  // namespace

// Deferred commits: every file synced before any takes its name, each in
// place only after commit_deferred, a failed sync keeping that file old.
std::vector<std::string> deferred_targets;
std::vector<std::string> contents_at_sync;  // every target's contents at each sync
int failing_sync_fd_size = -1;              // the size of the file whose sync fails
int record_deferred_sync(int fd)
{
    std::string seen;
    for (const std::string& t : deferred_targets)
        seen += get(t) + "|";
    contents_at_sync.push_back(seen);
    struct stat st {};
    ::fstat(fd, &st);
    if (st.st_size == failing_sync_fd_size) {
        errno = EIO;
        return -1;
    }
    return 0;
}

TEST_F(replace_file, deferred_commits_sync_all_files_before_any_takes_its_name)
{
    for (const temp_kind& k : temp_kinds) {
        SCOPED_TRACE(k.what);
        temp_dir box;
        deferred_targets = {box.file("B0D05F0.pcg"), box.file("MAdr1.ext"), box.file("linked")};
        put(deferred_targets[0], "old0");
        put(deferred_targets[2], "old2");
        fs::create_hard_link(deferred_targets[2], box.file("other"));  // written in place, at once
        fileio::seams = {};
        fileio::seams.named_temporary = k.named;
        fileio::seams.sync = record_deferred_sync;
        contents_at_sync.clear();
        failing_sync_fd_size = -1;

        fileio::defer_commits();
        ASSERT_TRUE(fileio::replace_file(deferred_targets[0], "new 0"));
        ASSERT_TRUE(fileio::replace_file(deferred_targets[1], "new 1."));
        ASSERT_TRUE(fileio::replace_file(deferred_targets[2], "in place"));
        EXPECT_EQ(get(deferred_targets[0]), "old0");
        EXPECT_FALSE(fs::exists(deferred_targets[1]));
        EXPECT_EQ(get(deferred_targets[2]), "in place");
        ASSERT_EQ(contents_at_sync.size(), 1u);  // the in-place write's own sync

        EXPECT_TRUE(fileio::commit_deferred().empty());
        EXPECT_EQ(contents_at_sync, std::vector<std::string>(3, "old0||in place|"));
        EXPECT_EQ(get(deferred_targets[0]), "new 0");
        EXPECT_EQ(get(deferred_targets[1]), "new 1.");
        EXPECT_EQ(box.names(), (std::vector<std::string>{"B0D05F0.pcg", "MAdr1.ext", "linked", "other"}));

        // Commits after the end are made at once again.
        ASSERT_TRUE(fileio::replace_file(deferred_targets[1], "again"));
        EXPECT_EQ(get(deferred_targets[1]), "again");
    }
}

TEST_F(replace_file, a_deferred_file_whose_sync_fails_stays_old_and_is_reported)
{
    for (const temp_kind& k : temp_kinds) {
        SCOPED_TRACE(k.what);
        temp_dir box;
        deferred_targets = {box.file("B0D05F0.pcg"), box.file("B0D05F1.pcg")};
        put(deferred_targets[0], "old0");
        put(deferred_targets[1], "old1");
        fileio::seams = {};
        fileio::seams.named_temporary = k.named;
        fileio::seams.sync = record_deferred_sync;
        failing_sync_fd_size = 3;  // "bad"

        fileio::defer_commits();
        ASSERT_TRUE(fileio::replace_file(deferred_targets[0], "bad"));
        ASSERT_TRUE(fileio::replace_file(deferred_targets[1], "good"));
        const std::vector<fileio::replace_result> failures = fileio::commit_deferred();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].error, EIO);
        if (!k.named) {
            EXPECT_EQ(failures[0].where, deferred_targets[0]);
        }
        EXPECT_EQ(get(deferred_targets[0]), "old0");
        EXPECT_EQ(get(deferred_targets[1]), "good");
        EXPECT_EQ(box.names(), (std::vector<std::string>{"B0D05F0.pcg", "B0D05F1.pcg"}));
        EXPECT_TRUE(fileio::commit_deferred().empty());
    }
}

// A file replaced twice while commits are deferred ends with the second
// contents, also when the second is written in place (a hard link) or
// through another name.
TEST_F(replace_file, a_file_replaced_twice_while_deferred_ends_with_the_second_contents)
{
    const struct twice_case {
        const char* what;
        bool hard_linked;
        const char* second_name;
    } cases[] = {
        {"replaced twice", false, "MAdr1.ext"},
        {"in place the second time", true, "MAdr1.ext"},
        {"through a link the second time", false, "link"},
    };
    for (const twice_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir box;
        put(box.file("MAdr1.ext"), "old");
        fs::create_symlink("MAdr1.ext", box.file("link"));
        fileio::defer_commits();
        ASSERT_TRUE(fileio::replace_file(box.file("MAdr1.ext"), "first"));
        if (c.hard_linked)
            fs::create_hard_link(box.file("MAdr1.ext"), box.file("other"));
        ASSERT_TRUE(fileio::replace_file(box.file(c.second_name), "second"));
        EXPECT_TRUE(fileio::commit_deferred().empty());
        EXPECT_EQ(get(box.file("MAdr1.ext")), "second");
    }
}

// A run with more files than may wait puts the first ones in place on the
// way, so it never holds more than the limit open.
TEST_F(replace_file, deferred_files_beyond_the_limit_go_in_place_on_the_way)
{
    fileio::defer_commits();
    for (int i = 0; i <= fileio::deferred_limit; ++i)
        ASSERT_TRUE(fileio::replace_file(dir.file("f" + std::to_string(i)), "x"));
    EXPECT_TRUE(fs::exists(path("f0")));
    EXPECT_TRUE(fs::exists(dir.file("f" + std::to_string(fileio::deferred_limit - 1))));
    EXPECT_FALSE(fs::exists(dir.file("f" + std::to_string(fileio::deferred_limit))));
    EXPECT_TRUE(fileio::commit_deferred().empty());
    EXPECT_EQ(dir.names().size(), static_cast<std::size_t>(fileio::deferred_limit + 1));
}

// A run killed while its files wait leaves every target as it was and no
// temporary.
TEST_F(replace_file, a_run_killed_before_its_deferred_commit_leaves_the_old_files)
{
    put(path("MAdr1.ext"), "old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fileio::defer_commits();
        fileio::replace_file(path("MAdr1.ext"), "new");
        fileio::replace_file(path("B0D05F0.pcg"), "new");
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(get(path("MAdr1.ext")), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"MAdr1.ext"}));
}

// A program whose deferred file cannot be put in place at its end says so
// and ends with the platform's failure status.
int failing_sync(int)
{
    errno = EIO;
    return -1;
}

TEST_F(replace_file, a_deferred_file_that_fails_at_the_programs_end_gives_status_125)
{
    put(path("MAdr1.ext"), "old");
    const std::string err = path("stderr");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("TVK48R_STATION");
        ::unsetenv("TVK48R_PCI");
        ::unsetenv("TVK48R_TRACE");
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        platform::start();
        fileio::defer_commits();
        fileio::seams.sync = failing_sync;
        const bool reported = static_cast<bool>(fileio::replace_file(path("MAdr1.ext"), "new"));
        std::exit(reported ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), platform::platform_failure_status);
    EXPECT_NE(get(err).find(path("MAdr1.ext") + ": the new file could not be put in place: Input/output error\n"),
              std::string::npos)
        << get(err);
    EXPECT_EQ(get(path("MAdr1.ext")), "old");
}

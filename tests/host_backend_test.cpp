// The hardware backend as the libraries see it, through the platform layer's
// PCI BIOS and mechanism #1, on fake sysfs trees built from real machines'
// dumps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "host.h"
#include "pci_link.h"
#include "platform.h"
#include "platform_backend.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;

const std::string dumps = TVK48R_LSPCI_DIR;
// The backend loads the hardware module of this build, which is not beside
// this executable: a copy that nobody can reach too, wherever the build lies.
const bool module_chosen = (host::use_pci_module(unprivileged::runnable_copy(TVK48R_PCI_MODULE).string()), true);

const std::string dell = dumps + "/lkml-2006-dell-optiplex-gx1-440bx.txt";

// Makes `p` a small regular file of the test's user.
void make_file(const fs::path& p) { std::ofstream(p) << "lock\n"; }

constexpr std::uint8_t devfn(int dev, int fn = 0) { return static_cast<std::uint8_t>(dev << 3 | fn); }

// The hardware backend on a fake tree, installed as the active backend.
class on_tree : public testing::Test {
protected:
    void use(const std::string& dump)
    {
        tree_ = std::make_unique<fake::sysfs>(dumps + "/" + dump);
        auto opened = host::open_hardware("linux-sysfs", {tree_->params(), locks_.path.string()});
        ASSERT_TRUE(opened) << opened.error;
        backend_ = std::move(opened.value);
        platform::install(backend_.get());
    }
    void TearDown() override { platform::install(nullptr); }

    const fake::sysfs& tree() const { return *tree_; }

private:
    temp_dir locks_;
    std::unique_ptr<fake::sysfs> tree_;
    std::unique_ptr<platform::backend> backend_;
};

TEST_F(on_tree, bios_reads_give_the_bytes_all_ones_where_absent_and_fail_past_a_short_file)
{
    use("lkml-2006-dell-optiplex-gx1-440bx.txt");
    const sim::function_node& host_bridge = tree().functions().front();
    tree().write_config(0, 0, 0, std::string(host_bridge.config.begin(), host_bridge.config.begin() + 64));

    platform::bios_read r = platform::cfg_read(4, 0, devfn(0), 0x00);
    EXPECT_EQ(r.ah, 0);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.value, std::uint32_t{host_bridge.config[0]} | host_bridge.config[1] << 8 |
                           host_bridge.config[2] << 16 | static_cast<std::uint32_t>(host_bridge.config[3]) << 24);

    r = platform::cfg_read(2, 0, devfn(9), 0x00);  // no function there
    EXPECT_EQ(r.ah, 0);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.value, 0xFFFFu);
    EXPECT_EQ(platform::cfg_write(4, 0, devfn(9), 0x38, 3).ah, 0);
    EXPECT_FALSE(std::filesystem::exists(tree().config(0, 9, 0).parent_path()));

    r = platform::cfg_read(1, 0, devfn(0), 0x40);  // past the 64 bytes
    EXPECT_EQ(r.ah, platform::bad_register_number);
    EXPECT_TRUE(r.carry);
    r = platform::cfg_read(4, 0, devfn(0), 0x3A);  // misaligned
    EXPECT_EQ(r.ah, platform::bad_register_number);
    EXPECT_TRUE(r.carry);
}

// Version 1.21's slot-power command: the address dword at 0xCF8, then the
// data at 0xCFC, land in the function's config file.
TEST_F(on_tree, mechanism1_ports_reach_the_config_files)
{
    use("pciutils-tree-fujitsu-p8010.txt");
    const std::string before = tree().read_config(0x1c, 3, 0);
    const std::uint32_t address = platform::config_enable_bit | 0x1c << 16 | devfn(3) << 8 | 0x38;

    platform::port_out32(platform::config_address_port, address | 3);  // bits 1:0 do not count
    platform::port_out32(platform::config_data_port, 0xC0);
    std::string expected = before;
    expected.replace(0x38, 4, std::string("\xC0\x00\x00\x00", 4));
    EXPECT_EQ(tree().read_config(0x1c, 3, 0), expected);
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0xC0u);

    // Without the enable bit the data port reaches nothing.
    platform::port_out32(platform::config_address_port, address & ~platform::config_enable_bit);
    platform::port_out32(platform::config_data_port, 0x12345678);
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0xFFFFFFFFu);
    EXPECT_EQ(tree().read_config(0x1c, 3, 0), expected);

    // Where no function answers, all ones.
    platform::port_out32(platform::config_address_port, platform::config_enable_bit | 0x1c << 16 | devfn(7) << 8);
    EXPECT_EQ(platform::port_in32(platform::config_data_port), 0xFFFFFFFFu);
}

TEST_F(on_tree, finds_count_over_the_scan_in_bus_devfn_order)
{
    use("pciutils-tree-asus-p6t6.txt");
    struct find_case {
        std::uint16_t index;
        std::uint8_t ah, bus, devfn;
    };
    for (const find_case& c : {find_case{0, 0, 2, devfn(0)}, find_case{1, 0, 3, devfn(0)},
                               find_case{2, 0, 3, devfn(2)}, find_case{3, platform::device_not_found, 0, 0}}) {
        SCOPED_TRACE(c.index);
        const platform::bios_find f = platform::find_device(0x10de, 0x05b1, c.index);
        EXPECT_EQ(f.ah, c.ah);
        if (c.ah == 0) {
            EXPECT_EQ((std::pair{f.bus, f.devfn}), (std::pair{c.bus, c.devfn}));
        }
    }
    for (const find_case& c : {find_case{0, 0, 0, devfn(1)}, find_case{4, 0, 0, devfn(28, 1)},
                               find_case{8, 0, 3, devfn(2)}, find_case{9, platform::device_not_found, 0, 0}}) {
        SCOPED_TRACE(c.index);
        const platform::bios_find f = platform::find_class(0x060400, c.index);
        EXPECT_EQ(f.ah, c.ah);
        if (c.ah == 0) {
            EXPECT_EQ((std::pair{f.bus, f.devfn}), (std::pair{c.bus, c.devfn}));
        }
    }
}

// Present, mechanism #1, version 2.10 (the platform layer's defaults), and
// the last bus that the backend sees.
TEST_F(on_tree, installation_check_reports_the_last_bus_behind_the_bridges)
{
    use("pciutils-tree-fujitsu-p8010.txt");
    const platform::bios_present p = platform::present();
    EXPECT_FALSE(p.carry);
    EXPECT_EQ(p.ah, 0);
    EXPECT_EQ(p.cl, 0x20);  // the CardBus bridge's subordinate bus, past the last bus with a function
}

// --- The lock -----------------------------------------------------------------

// What stands at <lock dir>/tvk48r.lock decides whether the lock is taken:
// only a regular file of root's or the caller's, never through a link,
// never waited on as a FIFO, and never for longer than the wait.
TEST(hardware_lock, only_a_regular_file_of_root_or_the_caller_is_taken_within_the_wait)
{
    const fake::sysfs tree(dell);
    struct lock_case {
        const char* what;
        std::function<void(const fs::path& dir)> prepare;  // makes dir/tvk48r.lock
        std::string named;                                 // in the refusal; empty: taken
        bool needs_root = false;                           // to give a file to another user
    };
    const auto link_to = [](const char* target) {
        return [target](const fs::path& dir) { fs::create_symlink(dir / target, dir / host::lock_name); };
    };
    const lock_case cases[] = {
        {"none yet", [](const fs::path&) {}, ""},
        {"root's file", [](const fs::path& dir) { make_file(dir / host::lock_name); }, ""},
        {"a dangling link", link_to("made-by-root"), "a symbolic link, which is never followed"},
        {"a link to root's file",
         [&](const fs::path& dir) {
             make_file(dir / "target");
             link_to("target")(dir);
         },
         "a symbolic link, which is never followed"},
        {"a FIFO", [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / host::lock_name).c_str(), 0644), 0); },
         "not a regular file"},
        {"a directory", [](const fs::path& dir) { fs::create_directory(dir / host::lock_name); },
         std::strerror(EISDIR)},
        {"nobody's file",
         [](const fs::path& dir) {
             make_file(dir / host::lock_name);
             unprivileged::give_to_nobody(dir / host::lock_name);
         },
         "belongs to user 65534, neither root nor this user", true},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0)
            continue;
        temp_dir locks;
        c.prepare(locks.path);
        // A FIFO opened here too: a program that waited for a writer would
        // not hang the test, it would take the FIFO.
        const int fifo_end = ::open((locks.path / host::lock_name).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
        const auto backend = host::open_hardware("linux-sysfs", {tree.params(), locks.path.string(), 0});
        const std::string& error = backend.error;
        if (fifo_end >= 0)
            ::close(fifo_end);
        if (c.named.empty()) {
            EXPECT_TRUE(backend) << error;
            struct stat st {};
            ASSERT_EQ(::lstat((locks.path / host::lock_name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            continue;
        }
        EXPECT_FALSE(backend);
        EXPECT_EQ(error.rfind((locks.path / host::lock_name).string() + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(locks.path / "made-by-root"));
    }
}

// The lock directory is a setting: a message names it with control bytes
// escaped.
TEST(hardware_lock, a_lock_directory_with_control_bytes_is_shown_escaped)
{
    const fake::sysfs tree(dell);
    temp_dir locks;
    const fs::path dir = locks.path / "x\x1b[2J";
    fs::create_directories(dir / host::lock_name);
    const auto backend = host::open_hardware("linux-sysfs", {tree.params(), dir.string(), 0});
    EXPECT_FALSE(backend);
    EXPECT_EQ(backend.error.find('\x1b'), std::string::npos) << backend.error;
    EXPECT_NE(backend.error.find("x\\x1b[2J/tvk48r.lock: cannot open the lock file"), std::string::npos)
        << backend.error;
}

// A lock held, exclusively by another of our programs or shared by any user
// who can read the file, is waited for no longer than the wait.
TEST(hardware_lock, a_held_lock_is_given_up_after_the_wait)
{
    const fake::sysfs tree(dell);
    temp_dir locks;
    const std::string path = (locks.path / host::lock_name).string();
    for (const int how : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(how == LOCK_EX ? "exclusive" : "shared");
        auto first = host::open_hardware("linux-sysfs", {tree.params(), locks.path.string(), 0});
        ASSERT_TRUE(first) << first.error;
        first.value.reset();  // gives the lock back
        const int holder = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, how), 0);
        testing::internal::CaptureStderr();
        const auto second = host::open_hardware("linux-sysfs", {tree.params(), locks.path.string(), 30});
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(second);
        EXPECT_EQ(second.error, path + ": another program holds the hardware lock (not given back within 30 ms)");
        EXPECT_NE(said.find("waiting for another TVK48R program to end (" + path + ")"), std::string::npos) << said;
        ::close(holder);
    }
}

// Root's lock file serves every user: an unprivileged one opens it read-only
// in a directory it may not write.
TEST(hardware_lock, an_unprivileged_user_takes_roots_lock_file)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    const fake::sysfs tree(dell);
    tree.give_to(unprivileged::nobody_uid, unprivileged::nobody_gid);
    temp_dir locks;
    make_file(locks.path / host::lock_name);
    const std::string params = tree.params();
    const int result = unprivileged::run_as_nobody([&] {
        return host::open_hardware("linux-sysfs", {params, locks.path.string(), 0}) ? 0 : 10;
    });
    EXPECT_EQ(result, 0);
}

// --- Refusals at the start -----------------------------------------------------

// As a user who may not write the config files every write would fail: the
// backend is refused at the start, naming the file.
TEST(hardware_start, config_files_this_user_may_not_write_are_refused)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    const fake::sysfs tree(dell);  // root's files, 0644
    temp_dir locks;
    unprivileged::give_to_nobody(locks.path);
    const std::string params = tree.params();
    const std::string file = tree.config(0, 0, 0).string();
    const int result = unprivileged::run_as_nobody([&] {
        const auto backend = host::open_hardware("linux-sysfs", {params, locks.path.string(), 0});
        if (backend)
            return 10;
        const std::string expected = "TVK48R_PCI=linux-sysfs TVK48R_PCI_PARAMS=" + params +
                                     ": writes to configuration space need root (cannot write " + file + ": " +
                                     std::strerror(EACCES) + ")";
        return backend.error == expected ? 0 : 11;
    });
    EXPECT_EQ(result, 0);
}

// devmem.path naming a FIFO (or a directory) is refused at the start instead
// of being waited on; one that names nothing reads as zeros.
TEST(hardware_start, a_memory_device_that_is_no_regular_file_is_refused)
{
    const fake::sysfs tree(dell);
    temp_dir locks;
    const std::string fifo = locks.file("mem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct mem_case {
        std::string path;
        bool refused;
    };
    for (const mem_case& c : {mem_case{fifo, true}, mem_case{locks.path.string(), true},
                              mem_case{locks.file("none"), false}}) {
        SCOPED_TRACE(c.path);
        const auto backend =
            host::open_hardware("linux-sysfs", {tree.params() + " devmem.path=" + c.path, locks.path.string(), 0});
        const std::string& error = backend.error;
        EXPECT_EQ(!backend, c.refused) << error;
        if (c.refused)
            EXPECT_NE(error.find(": devmem.path=" + c.path + ": "), std::string::npos) << error;
        else
            EXPECT_EQ(backend.value->bios_area_byte(0xF0000), 0);
    }
}

}  // namespace

// Configuration access through libpci on fake sysfs trees built from real
// machines' dumps, and read-only against this machine's own sysfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "host_pci.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;

const std::string dumps = TVK48R_LSPCI_DIR;
const std::string asus = dumps + "/pciutils-tree-asus-p6t6.txt";
const std::string fujitsu = dumps + "/pciutils-tree-fujitsu-p8010.txt";
const std::string dell = dumps + "/lkml-2006-dell-optiplex-gx1-440bx.txt";

// Packs device and function as PCI does, the function in the low three bits: devfn(3, 4) is 3 * 8
// + 4 = 0x1C, and devfn(31, 7) is 0xFF.
constexpr std::uint8_t devfn(int dev, int fn = 0) { return static_cast<std::uint8_t>(dev << 3 | fn); }

// Opens the tree and also checks that naming a method outright yields no note. GoogleTest's ASSERT
// macros need a function returning void, so this one uses EXPECT and may return null; callers must
// check the pointer before using it.
std::unique_ptr<host::pci_host> open_sysfs(const fake::sysfs& tree)
{
    auto opened = host::pci_host::open("linux-sysfs", tree.params());
    EXPECT_TRUE(opened) << opened.error;
    EXPECT_EQ(opened.note, "");
    return std::move(opened.value);
}

// The expected value of a read, put together in configuration space's little-endian order by going
// from the highest byte down: bytes 34 12 with width 2 give 0x1234. The caller keeps where + width
// within 256.
std::uint32_t bytes_at(const std::array<std::uint8_t, 256>& config, int where, int width)
{
    std::uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k)
        v = v << 8 | config[static_cast<std::size_t>(where + k)];
    return v;
}

// --- Reads and writes on fake trees ----------------------------------------

class DumpTree : public testing::TestWithParam<std::string> {};

// The offset steps by the width, so each access is aligned and the last one ends exactly at byte
// 256. That is 256, 128 and 64 reads for each function of the dump. ASSERT stops at the first
// wrong one instead of reporting hundreds.
TEST_P(DumpTree, ReadsGiveTheDumpsBytesAtEveryWidthAndOffset)
{
    const fake::sysfs tree(GetParam());
    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    for (const sim::function_node& f : tree.functions())
        for (const int width : {1, 2, 4})
            for (int where = 0; where < 256; where += width) {
                const host::read_result r =
                    h->read(width, f.bus, f.devfn(), static_cast<std::uint8_t>(where));
                ASSERT_EQ(r.what, host::outcome::done) << int(f.bus) << ":" << int(f.dev) << "." << int(f.fn);
                ASSERT_EQ(r.value, bytes_at(f.config, where, width))
                    << int(f.bus) << ":" << int(f.dev) << "." << int(f.fn) << " at " << where << " width " << width;
            }
}

TEST_P(DumpTree, ListsTheFunctionsInBusDevfnOrder)
{
    const fake::sysfs tree(GetParam());
    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    std::vector<host::location> expected;
    for (const sim::function_node& f : tree.functions())
        expected.push_back({f.bus, f.devfn()});
    // The order of the dump is not relied on: the expected list is sorted by bus first and then by
    // devfn, which orders by device and then function.
    std::sort(expected.begin(), expected.end(), [](const host::location& a, const host::location& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.devfn < b.devfn;
    });
    EXPECT_EQ(h->functions(), expected);
}

INSTANTIATE_TEST_SUITE_P(Dumps, DumpTree, testing::Values(asus, fujitsu, dell),
                         [](const testing::TestParamInfo<std::string>& info) {
                             const std::string name = fs::path(info.param).stem().string();
                             std::string id;
                             // GoogleTest allows only letters, digits and underscores here, so
                             // "pciutils-tree-asus-p6t6" becomes "pciutils_tree_asus_p6t6". The
                             // cast matters because isalnum is undefined for a negative char.
                             for (const char c : name)
                                 id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return id;
                         });

TEST(HostPci, AbsentFunctionsAnswerAbsentAndGetNoFile)
{
    const fake::sysfs tree(dell);
    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    // A free device, a free function of a device that is there (0:7.0 exists), a bus past this
    // tree's last one, and the highest address of all, whose devfn is 0xFF.
    for (const auto& [bus, dev, fn] : {std::tuple{0, 5, 0}, std::tuple{0, 7, 4}, std::tuple{2, 0, 0},
                                        std::tuple{255, 31, 7}}) {
        SCOPED_TRACE(testing::Message() << bus << ":" << dev << "." << fn);
        const auto b = static_cast<std::uint8_t>(bus);
        EXPECT_EQ(h->read(4, b, devfn(dev, fn), 0).what, host::outcome::absent);
        EXPECT_EQ(h->read(1, b, devfn(dev, fn), 0x3F).what, host::outcome::absent);
        EXPECT_EQ(h->write(4, b, devfn(dev, fn), 0x38, 3), host::outcome::absent);
        // Looks for the function's directory, not just its config file: the write must not have
        // made either.
        EXPECT_FALSE(fs::exists(tree.config(bus, dev, fn).parent_path()));
    }
    // A present function still answers after the absent ones.
    EXPECT_EQ(h->read(2, 0, devfn(0), 0).what, host::outcome::done);
}

// linux-sysfs answers from the scan's list alone: a config file that
// appears after the scan is neither read nor written.
TEST(HostPci, FunctionAddedAfterTheScanStaysAbsentAndItsFileUntouched)
{
    const fake::sysfs tree(dell);
    // Opened before the file is added below. The order is the point of the test, as opening makes
    // the scan whose list answers from then on.
    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    // A full 256 bytes of a value that is not all ones, so that a read reaching the file, or a
    // write of 3 at 0x38, would show.
    const std::string added(256, '\x5A');
    tree.write_config(0, 5, 0, added);
    EXPECT_EQ(h->read(4, 0, devfn(5), 0).what, host::outcome::absent);
    EXPECT_EQ(h->read(1, 0, devfn(5), 0x3F).what, host::outcome::absent);
    EXPECT_EQ(h->write(4, 0, devfn(5), 0x38, 3), host::outcome::absent);
    EXPECT_EQ(tree.read_config(0, 5, 0), added);
    EXPECT_EQ(h->functions().size(), tree.functions().size());
    EXPECT_EQ(h->read(2, 0, devfn(0), 0).what, host::outcome::done);
}

TEST(HostPci, MisalignedAccessFailsAndChangesNothing)
{
    const fake::sysfs tree(dell);
    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    const std::string before = tree.read_config(0, 0, 0);
    // For the widths 2 and 4 the offset is no multiple of the width, and 4 at 0xFF would also run
    // past byte 256. Width 3 is refused even at offset 0, since only 1, 2 and 4 are access widths.
    for (const auto& [width, where] : {std::pair{2, 0x01}, std::pair{2, 0x3F}, std::pair{4, 0x02}, std::pair{4, 0x39},
                                        std::pair{4, 0xFF}, std::pair{3, 0x00}}) {
        SCOPED_TRACE(testing::Message() << "width " << width << " at " << where);
        const auto at = static_cast<std::uint8_t>(where);
        // The outcome is failed and not absent, although the function is there: callers tell a bad
        // access from an empty slot by this.
        EXPECT_EQ(h->read(width, 0, devfn(0), at).what, host::outcome::failed);
        EXPECT_EQ(h->write(width, 0, devfn(0), at, 0xFFFFFFFF), host::outcome::failed);
        // Also where no function answers: nothing is asked of libpci.
        EXPECT_EQ(h->read(width, 9, devfn(3), at).what, host::outcome::failed);
    }
    // Each refused write carried all ones, so even one byte let through would change the file.
    EXPECT_EQ(tree.read_config(0, 0, 0), before);
}

// An unprivileged reader of sysfs sees only the first 64 bytes of a
// function's configuration space.
TEST(HostPci, ShortConfigFileAnswersUpToItsEnd)
{
    const fake::sysfs tree(dell);
    const sim::function_node& f = tree.functions().front();
    // Cut before the tree is opened, so the scan already meets a file of 64 bytes, as it would on
    // a real system.
    tree.write_config(f.bus, f.dev, f.fn, std::string(f.config.begin(), f.config.begin() + 64));
    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    // The last dword that fits: 0x3C + 4 = 0x40 is exactly the file's length. Byte 0x40 is the
    // first one past it.
    EXPECT_EQ(h->read(4, f.bus, f.devfn(), 0x3C).what, host::outcome::done);
    EXPECT_EQ(h->read(4, f.bus, f.devfn(), 0x3C).value, bytes_at(f.config, 0x3C, 4));
    EXPECT_EQ(h->read(1, f.bus, f.devfn(), 0x3F).what, host::outcome::done);
    // Failed, not absent: the function exists and just this part of its space cannot be read.
    EXPECT_EQ(h->read(1, f.bus, f.devfn(), 0x40).what, host::outcome::failed);
    EXPECT_EQ(h->read(4, f.bus, f.devfn(), 0xFC).what, host::outcome::failed);
}

TEST(HostPci, WritesLandInTheConfigFiles)
{
    const fake::sysfs tree(fujitsu);
    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    // A model of the file, changed by put along with each write. Comparing whole files at the end
    // also shows that no neighbouring byte was touched.
    std::string expected = tree.read_config(0x1c, 3, 4);
    // Stores the value's lowest byte first: 0xA55A at 0x46 puts 5A at 0x46 and A5 at 0x47.
    const auto put = [&](int width, int where, std::uint32_t v) {
        for (int k = 0; k < width; ++k)
            expected[static_cast<std::size_t>(where + k)] = static_cast<char>(v >> 8 * k);
    };
    struct write_case {
        int width;
        std::uint8_t where;
        std::uint32_t value;
    };
    // Covers the three widths, an offset that is aligned for words but not for dwords (0x46), and
    // the last byte of the space (0xFF).
    for (const write_case& w : {write_case{4, 0x38, 0x00000003}, write_case{4, 0x40, 0xDEADBEEF},
                                write_case{2, 0x46, 0xA55A}, write_case{1, 0x49, 0x7E}, write_case{1, 0xFF, 0x81}}) {
        EXPECT_EQ(h->write(w.width, 0x1c, devfn(3, 4), w.where, w.value), host::outcome::done);
        put(w.width, w.where, w.value);
        // Equality holds because the tree's config file is a plain file that keeps each bit; a
        // real device's register may have read-only bits.
        EXPECT_EQ(h->read(w.width, 0x1c, devfn(3, 4), w.where).value, w.value);
    }
    EXPECT_EQ(tree.read_config(0x1c, 3, 4), expected);
    // Writing one function after another: each lands in its own file.
    EXPECT_EQ(h->write(4, 0x1c, devfn(3, 0), 0x38, 0x12345678), host::outcome::done);
    // Another function of the same device at the same offset, with another value: a write sent to
    // the function used just before would show in one of the two files.
    EXPECT_EQ(h->write(4, 0x1c, devfn(3, 4), 0x38, 0x00000002), host::outcome::done);
    put(4, 0x38, 2);
    EXPECT_EQ(tree.read_config(0x1c, 3, 4), expected);
    // 0x12345678 as it lies in the file, lowest byte first. No byte of it is zero, so the plain
    // literal keeps its full length.
    EXPECT_EQ(tree.read_config(0x1c, 3, 0).substr(0x38, 4), std::string("\x78\x56\x34\x12"));
}

TEST(HostPci, WriteIntoAReadOnlyFileFails)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    const fake::sysfs tree(dell);
    const std::string params = tree.params();
    // The body gives its verdict as a number: 0 is success and each other value names the step
    // that went wrong, so a failure can be placed from the parent's message.
    const int result = unprivileged::run_as_nobody([&] {
        const auto h = host::pci_host::open("linux-sysfs", params).value;
        if (!h)
            return 10;
        // The file must be readable, or the failure expected of the write below could come from a
        // file that cannot be opened at all.
        if (h->read(4, 0, devfn(0), 0).what != host::outcome::done)
            return 11;
        return h->write(4, 0, devfn(0), 0x38, 3) == host::outcome::failed ? 0 : 12;
    });
    EXPECT_EQ(result, 0);
}

// --- The last bus -----------------------------------------------------------

TEST(HostPci, LastBusCountsBridgesSubordinateBuses)
{
    struct last_case {
        std::string dump;
        std::uint8_t last;
    };
    // The Fujitsu tree shows the rule: its 0x20 is the subordinate bus of a CardBus bridge, past
    // the highest bus that holds a function. A maximum over the listed functions alone would be
    // too low.
    for (const last_case& c : {last_case{dell, 0x01}, last_case{fujitsu, 0x20}, last_case{asus, 0xFF}}) {
        SCOPED_TRACE(c.dump);
        const fake::sysfs tree(c.dump);
        auto h = open_sysfs(tree);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->last_bus(), c.last);
    }
}

// A function of the Dell tree made a bridge of each header type, its byte
// 0x1A (a bridge's subordinate bus) past every other bus: only PCI-to-PCI
// and CardBus bridges, multi-function or not, count.
TEST(HostPci, LastBusCountsTheSubordinateBusOfPciAndCardbusBridgesOnly)
{
    struct type_case {
        std::uint8_t header_type;
        std::uint8_t last;
    };
    // Bit 7 of the header type only says "multi-function", so 0x81 and 0x82 count like 1 and 2.
    // Types 0 and 3 do not, bare or with the bit as in 0x80, and leave the tree's own last bus,
    // 0x01.
    for (const type_case& c : {type_case{0x01, 0x2A}, type_case{0x02, 0x2A}, type_case{0x82, 0x2A},
                               type_case{0x81, 0x2A}, type_case{0x00, 0x01}, type_case{0x80, 0x01},
                               type_case{0x03, 0x01}}) {
        SCOPED_TRACE(testing::Message() << "header type " << int(c.header_type));
        const fake::sysfs tree(dell);
        std::string config = tree.read_config(0, 7, 0);
        // Byte 0x0E is the header type. The file is rewritten before the tree is opened, so the
        // scan finds the function already changed.
        config[0x0E] = static_cast<char>(c.header_type);
        config[0x1A] = 0x2A;
        tree.write_config(0, 7, 0, config);
        auto h = open_sysfs(tree);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->last_bus(), c.last);
    }
}

// The PCI BIOS knows one domain: functions of another one are neither
// listed, nor reached at their bus and devfn, nor counted for the last bus.
TEST(HostPci, FunctionsOutsideDomain0AreLeftOut)
{
    // The same address is given to a function in two domains, and a second address to one in
    // domain 1 alone; each must act as if domain 1 did not exist.
    const fake::sysfs tree(dell);
    std::vector<host::location> domain0;
    for (const sim::function_node& f : tree.functions())
        domain0.push_back({f.bus, f.devfn()});
    std::sort(domain0.begin(), domain0.end(), [](const host::location& a, const host::location& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.devfn < b.devfn;
    });
    std::string bridge = tree.read_config(0, 1, 0);  // a PCI-to-PCI bridge
    // A subordinate bus far above domain 0's own, so last_bus would give 0x40 if this bridge were
    // counted.
    bridge[0x1A] = 0x40;
    tree.write_config(0, 0, 0, bridge, 1);  // the address of domain 0's host bridge
    tree.write_config(9, 3, 0, bridge, 1);  // an address free in domain 0
    // Kept before the write below, so that the last check can show that domain 0's file is the one
    // that changed.
    const std::string host_bridge = tree.read_config(0, 0, 0);

    auto h = open_sysfs(tree);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->functions(), domain0);
    EXPECT_EQ(h->read(4, 9, devfn(3), 0).what, host::outcome::absent);
    // The dword at 0x18 includes byte 0x1A, where the copy in domain 1 holds 0x40; a read that
    // went to the wrong domain would bring that back.
    EXPECT_EQ(h->read(4, 0, devfn(0), 0x18).value, bytes_at(tree.functions().front().config, 0x18, 4));
    EXPECT_EQ(h->last_bus(), 0x01);
    EXPECT_EQ(h->write(4, 0, devfn(0), 0x38, 3), host::outcome::done);
    EXPECT_EQ(tree.read_config(0, 0, 0, 1), bridge) << "domain 1 is not written";
    EXPECT_NE(tree.read_config(0, 0, 0), host_bridge);
}

// --- Who may write ----------------------------------------------------------

// run_as_nobody from a root that, as after a login, is in the group root: a
// group kept over the drop shows in the group bits.
int as_nobody_from_group_root(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t root_group = 0;
        ::_exit(::setgroups(1, &root_group) == 0 ? unprivileged::run_as_nobody(body) : 254);
    }
    int status = 0;
    // pid > 0 is tested first: with -1 from a failed fork, waitpid would wait for any child at
    // all.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// As an unprivileged user, a config file that its mode does not let this
// user write is named, also when only one is: owner, group (the user's own,
// not root's, which it gave up) and other bits decide as for any file.
TEST(HostPci, UnwritableNamesAConfigFileThisUserMayNotWrite)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    // One ownership and mode for the one changed file. The rest of the tree belongs to nobody, so
    // this file alone decides the answer.
    struct owner_case {
        const char* what;
        uid_t uid;
        gid_t gid;
        fs::perms mode;
        bool writable;
    };
    using p = fs::perms;
    const uid_t nobody = unprivileged::nobody_uid;
    const gid_t nogroup = unprivileged::nobody_gid;
    // Permission goes by the first class that fits. "Group root 0664" would be writable if the
    // child had kept group 0, and "nobody's 0444" is refused because the owner's own bits lack
    // write.
    const owner_case cases[] = {
        {"root's 0644", 0, 0, p::owner_read | p::owner_write | p::group_read | p::others_read, false},
        {"root's, group root 0664", 0, 0, p::owner_read | p::owner_write | p::group_read | p::group_write | p::others_read,
         false},
        {"root's, group nobody 0664", 0, nogroup,
         p::owner_read | p::owner_write | p::group_read | p::group_write | p::others_read, true},
        {"root's 0666", 0, 0, p::owner_read | p::owner_write | p::group_read | p::group_write | p::others_read |
                                  p::others_write, true},
        {"nobody's 0644", nobody, 0, p::owner_read | p::owner_write | p::group_read | p::others_read, true},
        {"nobody's 0444", nobody, nogroup, p::owner_read | p::group_read | p::others_read, false},
    };
    for (const owner_case& c : cases) {
        SCOPED_TRACE(c.what);
        const fake::sysfs tree(dell);
        // Must come before the chown below, which takes one file out of what nobody owns.
        tree.give_to(nobody, nogroup);
        // The last function, so a check that stopped after the first config file would miss it.
        const sim::function_node& f = tree.functions().back();
        const std::string file = tree.config(f.bus, f.dev, f.fn).string();
        ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
        fs::permissions(file, c.mode);
        const std::string params = tree.params();
        const int result = as_nobody_from_group_root([&] {
            const auto h = host::pci_host::open("linux-sysfs", params).value;
            if (!h)
                return 10;
            const std::string named = h->unwritable();
            if (c.writable)
                return named.empty() ? 0 : 11;
            // The whole message is compared: the file's path, then the system's text for EACCES.
            return named == file + ": " + std::strerror(EACCES) ? 0 : 12;
        });
        EXPECT_EQ(result, 0);
    }
}

// --- Opening ---------------------------------------------------------------

TEST(HostPci, RefusesUnknownMethodsAndParameters)
{
    const fake::sysfs tree(dell);
    // A refusal must name what was wrong and what would be right, so named lists both the bad word
    // and the valid alternatives.
    struct refusal {
        std::string method;
        std::string params;
        std::vector<std::string> named;  // in the message
    };
    const refusal cases[] = {
        {"linux-sysf", tree.params(), {"\"linux-sysf\"", "linux-sysfs", "linux-proc", "intel-conf1", "auto"}},
        {"", "", {"\"\"", "linux-sysfs"}},
        {"linux-sysfs", "sysfs.paht=/x", {"\"sysfs.paht\"", "sysfs.path"}},
        {"linux-sysfs", tree.params() + " nosuch", {"\"nosuch\"", "name=value"}},
        {"linux-sysfs", "=x", {"\"=x\"", "name=value"}},
        {"linux-sysfs", "sysfs.path=" + tree.path() + "/none", {"linux-sysfs", "/none/devices"}},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.method + " / " + c.params);
        // Output is captured around the open because libpci has default handlers that print; a
        // refusal has to come back in the error text and nowhere else.
        testing::internal::CaptureStdout();
        const auto h = host::pci_host::open(c.method, c.params);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(h);
        for (const std::string& n : c.named)
            EXPECT_NE(h.error.find(n), std::string::npos) << h.error;
    }
}

TEST(HostPci, ParametersMayBeSurroundedByBlanks)
{
    const fake::sysfs tree(dell);
    // The blanks include a tab and stand on both sides. Were they taken as part of a name or of
    // the path, the open would fail or the tree would not be found.
    const auto opened = host::pci_host::open("linux-sysfs", "  \t" + tree.params() + "  ");
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(opened.value->functions().size(), tree.functions().size());
    EXPECT_EQ(opened.value->method(), "linux-sysfs");
}

TEST(HostPci, MethodNamesAreLibpcisOwn)
{
    const std::vector<std::string> names = host::method_names();
    // "dump" is on the list too: it reads a saved listing instead of hardware, but it is a method
    // of libpci like the others.
    for (const char* m : {"linux-sysfs", "linux-proc", "intel-conf1", "intel-conf2", "dump"})
        EXPECT_NE(std::find(names.begin(), names.end(), m), names.end()) << m;
    // libpci gives an empty name for a method number that has no method behind it; such a gap must
    // not appear in the list.
    EXPECT_EQ(std::find(names.begin(), names.end(), ""), names.end());
}

// The method that auto takes, and the parameters that contradict a method,
// with the port access test replaced: nothing is opened.
int probe_calls = 0;
// The result is a template argument because the probe is a plain function pointer, which a lambda
// with a capture cannot become. E is an errno value, and 0 means that access is granted.
template <int E>
int probe_giving()
{
    ++probe_calls;
    return E;
}

TEST(HostPci, ParametersThatNameAMethodsFilesChooseIt)
{
    // Input is a method, its parameters and a probe; the rest is what must come out. An empty
    // chosen also switches the text that is searched from the note to the error.
    struct choice_case {
        std::string method;
        std::string params;
        int (*probe)();
        std::string chosen;               // empty: refused
        std::vector<std::string> named;   // in the note, or in the error when refused
        // Whether the port test must run, exactly once. It is wanted only when auto finds no
        // parameter that decides, so naming a tree's files never touches the ports.
        bool probed;
    };
    const char* empty_slot = "not an extender with an empty slot";
    // Only a path that belongs to one method decides: in "devmem.path=/m proc.path=/p" the first
    // is ignored and linux-proc is taken. Paths of two methods are refused, but the same one given
    // twice is not. A path also contradicts a method named outright, as sysfs.path does with
    // intel-conf1.
    const choice_case cases[] = {
        {"auto", "sysfs.path=/t", probe_giving<0>, "linux-sysfs", {"sysfs.path is set: using linux-sysfs"}, false},
        {"auto", "devmem.path=/m proc.path=/p", probe_giving<0>, "linux-proc", {"proc.path is set: using linux-proc"},
         false},
        {"auto", "dump.name=/d", probe_giving<0>, "dump", {"dump.name is set: using dump"}, false},
        {"auto", "", probe_giving<0>, "intel-conf1", {"port access granted: using intel-conf1"}, true},
        {"auto", "devmem.path=/m", probe_giving<ENOSYS>, "linux-sysfs",
         {"no port access (iopl: " + std::string(std::strerror(ENOSYS)) + "): using linux-sysfs", empty_slot}, true},
        {"auto", "", probe_giving<EPERM>, "linux-sysfs", {"(iopl: " + std::string(std::strerror(EPERM)) + ")"}, true},
        {"auto", "sysfs.path=/t proc.path=/p", probe_giving<0>, "", {"sysfs.path and proc.path", "set one"}, false},
        {"intel-conf1", "sysfs.path=/t", probe_giving<0>, "", {"sysfs.path names the files of linux-sysfs, not of "
                                                               "intel-conf1"}, false},
        {"linux-proc", "sysfs.path=/t", probe_giving<0>, "", {"not of linux-proc"}, false},
        {"linux-sysfs", "sysfs.path=/t sysfs.path=/u", probe_giving<0>, "linux-sysfs", {}, false},
        {"intel-conf1", "devmem.path=/m", probe_giving<0>, "intel-conf1", {}, false},
        {"auto", "nosuch sysfs.path=/t", probe_giving<0>, "", {"\"nosuch\"", "name=value"}, false},
        {"linux-sysf", "", probe_giving<0>, "", {"\"linux-sysf\""}, false},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.method + " / " + c.params);
        // The counter is shared by all the probes, so it starts from 0 for each case.
        probe_calls = 0;
        const host::method_choice got = host::choose_method(c.method, c.params, c.probe);
        EXPECT_EQ(got.method, c.chosen);
        EXPECT_EQ(probe_calls, c.probed ? 1 : 0);
        const std::string& text = c.chosen.empty() ? got.error : got.note;
        // Exactly one of the two texts may be filled: a refusal carries no note, and a choice
        // carries no error.
        EXPECT_EQ(c.chosen.empty() ? got.note : got.error, "");
        // Without this the loop below would have nothing to look for, and an unexpected note would
        // pass.
        if (c.named.empty()) {
            EXPECT_EQ(text, "");
        }
        for (const std::string& n : c.named)
            EXPECT_NE(text.find(n), std::string::npos) << text;
    }
}

// auto on a tree takes linux-sysfs, as nobody, so that a fault here could
// not reach the ports.
TEST(HostPci, AutoOnATreeOpensItsTree)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    const fake::sysfs tree(dell);
    const std::string params = tree.params();
    const int result = unprivileged::run_as_nobody([&] {
        // Asked in the child, after the change of user, since the answer depends on who asks. The
        // parent turns 77 into a skipped test.
        if (host::port_access() == 0)
            return 77;  // never let auto reach the ports here
        const auto opened = host::pci_host::open("auto", params);
        const auto& h = opened.value;
        if (!h)
            return 10;
        // The note must be the whole text and give the parameter as the reason, which shows that
        // the choice did not come from the port test.
        if (h->method() != "linux-sysfs" || opened.note != "sysfs.path is set: using linux-sysfs")
            return 11;
        return h->read(4, 0, devfn(0), 0).what == host::outcome::done ? 0 : 12;
    });
    if (result == 77)
        GTEST_SKIP() << "nobody has port access here";
    EXPECT_EQ(result, 0);
}

// --- BIOS area -------------------------------------------------------------

TEST(BiosArea, ReadFromTheMemoryDeviceElseZeros)
{
    temp_dir dir;
    const std::string mem = dir.file("mem");
    std::vector<std::uint8_t> pattern(host::bios_area_size);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Writes at the physical address, so an offset in the file stands for an address in memory.
    // O_TRUNC makes the file end at base + count each time; without it the bytes of a longer
    // earlier write would remain. The ASSERTs leave just the lambda, not the test.
    const auto write_mem = [&](std::size_t count) {
        const int fd = ::open(mem.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, pattern.data(), count, host::bios_area_base), static_cast<ssize_t>(count));
        ::close(fd);
    };
    // The same array serves each load without being cleared between them, so the zeros expected
    // later must be written by load_bios_area itself.
    host::bios_area area;
    const auto load = [&](const std::string& path) {
        fileio::opened_fd memory = host::open_memory(path.c_str());
        // No error is expected even for the path that names nothing, the last case below: a
        // missing memory device counts as zeros, not as a refusal.
        EXPECT_EQ(memory.error, "");
        host::load_bios_area(std::move(memory.fd), area);
    };

    write_mem(pattern.size());
    load(mem);
    EXPECT_TRUE(std::equal(area.begin(), area.end(), pattern.begin()));

    write_mem(0x20000);  // memory that ends at 1 MB: the 12 bytes past it read 0
    load(mem);
    EXPECT_TRUE(std::equal(area.begin(), area.begin() + 0x20000, pattern.begin()));
    EXPECT_TRUE(std::all_of(area.begin() + 0x20000, area.end(), [](std::uint8_t b) { return b == 0; }));

    // The first 0x20000 bytes are taken whole or not at all: the half that the file does hold must
    // not show.
    write_mem(0x10000);  // short: the whole first part reads 0
    load(mem);
    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == 0; }));

    // The area is all zeros after the previous step, so it is filled first; otherwise a load that
    // did nothing would pass.
    area.fill(0xAA);
    load(dir.file("none"));
    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == 0; }));
}

// Only a regular file or the kernel's memory device is read: a FIFO is
// refused, not waited on, and so is a directory or another device.
TEST(BiosArea, RefusesWhatIsNeitherARegularFileNorTheMemoryDevice)
{
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/null and /dev/zero are character devices, as the kernel's memory device is, so being
    // such a device is not enough to be accepted.
    for (const std::string& path : {fifo, dir.path.string(), std::string("/dev/null"), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        const fileio::opened_fd memory = host::open_memory(path.c_str());
        EXPECT_FALSE(memory.fd);
        EXPECT_NE(memory.error, "");
    }
}

// --- This machine, read only -----------------------------------------------

// Every function's first 64 bytes through libpci equal its sysfs config
// file's bytes.  Only reads: nothing is written and no program runs.
TEST(RealSysfs, DwordReadsEqualTheConfigFiles)
{
    const fs::path devices = "/sys/bus/pci/devices";
    if (!fs::is_directory(devices))
        GTEST_SKIP() << "no " << devices;
    // With no parameters libpci uses its own default path, the real sysfs tree that the files
    // below are read from.
    const auto opened = host::pci_host::open("linux-sysfs", "");
    ASSERT_TRUE(opened) << opened.error;
    const auto& h = opened.value;
    std::size_t compared = 0;
    for (const host::location& at : h->functions()) {
        char name[32];
        // Undoes the devfn packing to get the directory's name: bus 0 with devfn 0xFA gives
        // 0000:00:1f.2.
        std::snprintf(name, sizeof name, "0000:%02x:%02x.%d", at.bus, at.devfn >> 3, at.devfn & 7);
        std::ifstream in(devices / name / "config", std::ios::binary);
        std::array<char, 64> file{};
        // 64 bytes are what an unprivileged user can read too, so the test does not depend on who
        // runs it.
        ASSERT_TRUE(in.read(file.data(), file.size())) << name;
        for (int where = 0; where < 64; where += 4) {
            const host::read_result r = h->read(4, at.bus, at.devfn, static_cast<std::uint8_t>(where));
            ASSERT_EQ(r.what, host::outcome::done) << name << " at " << where;
            // Joined byte by byte, lowest address last, so the comparison does not depend on the
            // byte order of the machine.
            std::uint32_t expected = 0;
            for (int k = 3; k >= 0; --k)
                expected = expected << 8 | static_cast<std::uint8_t>(file[static_cast<std::size_t>(where + k)]);
            EXPECT_EQ(r.value, expected) << name << " at " << where;
        }
        ++compared;
    }
    // Counts the entries of domain 0000 alone, as functions() leaves other domains out; each
    // comparison adds 0 or 1.
    std::size_t listed = 0;
    for (const auto& entry : fs::directory_iterator(devices))
        listed += entry.path().filename().string().rfind("0000:", 0) == 0;
    // The loop above checks only what the scan listed; equal counts show that it left out no
    // function of domain 0.
    EXPECT_EQ(compared, listed);
}

}  // namespace

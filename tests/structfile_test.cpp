// Structure file: name, writer, reader; attachment and release.
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstring>
#include <functional>

#include <pci>

#include "extender_fake.h"
#include "structfile.h"
#include "tunnel_regs.h"
#include "unprivileged.h"

namespace {

using fake::lines;
using fields7 = std::array<int, 7>;

fields7 values(const structfile_fields& f)
{
    return {f.lpt_addr, f.bus, f.dev, f.is_multi, f.func_count, f.pwr_enable, f.card_status};
}

fields7 values(const korvel_unit& r)
{
    return {r.lpt_addr, r.bus, r.dev, r.is_multi, r.func_count, r.pwr_enable, r.card_status};
}

korvel_unit record(fields7 v)
{
    korvel_unit r{};
    r.lpt_addr = static_cast<u8>(v[0]);
    r.bus = static_cast<u8>(v[1]);
    r.dev = static_cast<u8>(v[2]);
    r.is_multi = static_cast<u8>(v[3]);
    r.func_count = static_cast<u8>(v[4]);
    r.pwr_enable = static_cast<u8>(v[5]);
    r.card_status = static_cast<u8>(v[6]);
    return r;
}

constexpr const char* cant_open = "TVK48R Initialization Error : Can't Open File!\n";
constexpr const char* written_line = "1 0x01 0xAB 0x0A 0x00 0x01 0x01 0x01\r\n";
const fields7 written_fields = {1, 0xAB, 0x0A, 0, 1, 1, 1};

class structfile : public fake::library_test {
protected:
    fake::temp_dir dir;
    fake::extender ext;
    std::string name = dir.file("MAdr1.ext");

    void SetUp() override
    {
        library_test::SetUp();
        ext.install(machine);
        ext.regs[tunnel::control_reg] = fake::answer(0x013);  // GO LED value bit set
    }

    // Attaches to `name` holding `bytes`; the trace is emptied.
    void attach(const std::string& bytes)
    {
        fake::write_file(name, bytes);
        ASSERT_EQ(tvk48r_init_ex(name.c_str()), 0);
        trace();
    }
};

TEST_F(structfile, name_of_a_module_address)
{
    const std::pair<int, const char*> cases[] = {
        {0, "MAdr0.ext"}, {1, "MAdr1.ext"}, {10, "MAdrA.ext"}, {26, "MAdr1A.ext"}, {255, "MAdrFF.ext"},
    };
    for (const auto& [address, expected] : cases) {
        char buf[64] = "junk";
        EXPECT_EQ(structfile_name(buf, sizeof buf, static_cast<u8>(address)), static_cast<int>(std::strlen(expected)));
        EXPECT_STREQ(buf, expected);
    }
}

TEST_F(structfile, save_writes_one_crlf_line_replacing_the_old_file)
{
    fake::write_file(name, "an older and much longer content that must not survive\n");
    korvel_unit rec = record(written_fields);
    int result = -99;
    EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_savestructure(name.c_str(), &rec); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fake::read_file(name), written_line);
    EXPECT_EQ(dir.names(), lines{"MAdr1.ext"});
}

TEST_F(structfile, save_refusals_leave_the_files_as_they_were)
{
    korvel_unit rec = record(written_fields);
    const std::string old_line = "1 0x03 0x00 0x05 0x00 0x01 0x00 0x00\r\n";
    const std::string dir_at_name = dir.file("MAdr2.ext");
    fake::write_file(name, old_line);
    std::filesystem::create_directory(dir_at_name);
    const lines before = dir.names();

    struct save_case {
        const char* what;
        const char* filename;
        korvel_unit* curr;
        int result;
        std::string message;
    };
    const std::string missing_dir = dir.file("missing/MAdr1.ext");
    const save_case cases[] = {
        {"no name", nullptr, &rec, -1, "TVK48R Save Structure Error : No Filename to Process!\n"},
        {"empty name", "", &rec, -1, "TVK48R Save Structure Error : No Filename to Process!\n"},
        {"no record", name.c_str(), nullptr, -2, "TVK48R Save Structure Error : No Structure Found!\n"},
        {"no such directory", missing_dir.c_str(), &rec, -3, cant_open},
        {"a directory stands at the name", dir_at_name.c_str(), &rec, -3, cant_open},
    };
    for (const save_case& c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_savestructure(c.filename, c.curr); }), c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(dir.names(), before);
        EXPECT_EQ(fake::read_file(name), old_line);
        EXPECT_TRUE(std::filesystem::is_directory(dir_at_name));
    }
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(structfile, save_writes_through_links_and_keeps_the_mode)
{
    const std::string target = dir.file("kept.ext");
    const std::string other_name = dir.file("hard.ext");
    fake::write_file(target, "old\n");
    ::chmod(target.c_str(), 0600);
    std::filesystem::create_symlink("kept.ext", name);
    std::filesystem::create_hard_link(target, other_name);
    korvel_unit rec = record(written_fields);
    ASSERT_EQ(tvk48r_savestructure(name.c_str(), &rec), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(name));
    EXPECT_EQ(fake::read_file(target), written_line);
    EXPECT_EQ(fake::read_file(other_name), written_line);
    EXPECT_EQ(std::filesystem::hard_link_count(target), 2u);
    EXPECT_EQ(mode_of(target), 0600u);
}

// Runs `body` in a child as nobody (unprivileged::run_as_nobody) with its
// standard output caught in a pipe, to which a file size limit does not
// apply: its result and what it printed.
struct caught {
    int result;
    std::string out;
};
caught as_nobody_printing(const std::function<int()>& body)
{
    int out[2];
    if (::pipe(out) != 0)
        return {-1, {}};
    std::fflush(stdout);
    const int result = unprivileged::run_as_nobody([&] {
        if (::dup2(out[1], 1) < 0)
            return 99;
        const int r = body();
        std::fflush(stdout);
        return r;
    });
    ::close(out[1]);
    char text[256] = {};
    const ssize_t n = ::read(out[0], text, sizeof text - 1);
    ::close(out[0]);
    return {result, std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0)};
}

// Ways a write is really refused or fails, each in a child running as
// nobody: the old line stays, with its mode, and nothing is left beside it.
TEST_F(structfile, save_that_cannot_write_keeps_the_old_file)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    struct write_case {
        const char* what;
        mode_t mode;
        bool nobodys;
        long size_limit;  // -1: none
    };
    const write_case cases[] = {
        {"read-only file", 0444, true, -1},
        {"another user's file", 0644, false, -1},
        {"the new line cannot be written", 0644, true, 8},
    };
    const std::string old_line = "1 0x03 0x00 0x05 0x00 0x01 0x00 0x00\r\n";
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir work;
        const std::string file = work.file("MAdr1.ext");
        fake::write_file(file, old_line);
        ::chmod(file.c_str(), c.mode);
        if (c.nobodys)
            unprivileged::give_to_nobody(file);
        unprivileged::give_to_nobody(work.path);
        const caught done = as_nobody_printing([&] {
            if (c.size_limit >= 0) {
                const rlimit limit{static_cast<rlim_t>(c.size_limit), static_cast<rlim_t>(c.size_limit)};
                std::signal(SIGXFSZ, SIG_IGN);
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return 99;
            }
            korvel_unit rec = record(written_fields);
            return tvk48r_savestructure(file.c_str(), &rec);
        });
        EXPECT_EQ(done.result, -3 & 0xFF);
        EXPECT_EQ(done.out, cant_open);
        EXPECT_EQ(fake::read_file(file), old_line);
        EXPECT_EQ(mode_of(file), c.mode);
        EXPECT_EQ(work.names(), lines{"MAdr1.ext"});
    }
}

TEST_F(structfile, reading_rules)
{
    struct read_case {
        const char* what;
        std::string bytes;
        fields7 expected;
    };
    const read_case cases[] = {
        {"written form", written_line, written_fields},
        {"LF line end", "1 0x01 0xAB 0x0A 0x00 0x01 0x01 0x01\n", written_fields},
        {"no line end", "1 0x01 0xAB 0x0A 0x00 0x01 0x01 0x01", written_fields},
        {"blanks and tabs", "  1   0x01\t0xAB \t 0x0A    0x00 0x01\t\t0x01 0x01   \r\n", written_fields},
        {"line ends between fields", "1\r\n0x01\n0xAB\r\n0x0A 0x00 0x01 0x01 0x01\r\n", written_fields},
        {"text after the eighth field", "1 0x01 0xAB 0x0A 0x00 0x01 0x01 0x01 junk 7\r\n", written_fields},
        {"low 8 bits, prefix optional, either case", "1 0x1FF 0x02 0x0a 0X0A 0a 0 1\n", {0xFF, 2, 10, 10, 10, 0, 1}},
        {"any leading decimal", "-37 1 2 3 4 5 6 7\n", {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::write_file(name, c.bytes);
        structfile_fields out{};
        EXPECT_EQ(structfile_read(name.c_str(), out), structfile_status::ok);
        EXPECT_EQ(values(out), c.expected);
    }
}

TEST_F(structfile, a_line_lacking_fields_is_damaged_and_sets_nothing)
{
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"blank line", "\r\n"},
        {"leading number only", "1\r\n"},
        {"last field missing", "1 0x01 0xAB 0x0A 0x00 0x01 0x01\r\n"},
        {"field not a number", "1 0x01 zz 0x0A 0x00 0x01 0x01 0x01\r\n"},
        {"no leading number", "x 0x01 0xAB 0x0A 0x00 0x01 0x01 0x01\r\n"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        fake::write_file(name, bytes);
        structfile_fields out = {9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(structfile_read(name.c_str(), out), structfile_status::damaged);
        EXPECT_EQ(values(out), (fields7{9, 9, 9, 9, 9, 9, 9}));
    }
    structfile_fields out = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(structfile_read(dir.file("MAdr7.ext").c_str(), out), structfile_status::not_opened);
    EXPECT_EQ(structfile_read(nullptr, out), structfile_status::not_opened);
    for (const not_a_file kind : not_files) {
        SCOPED_TRACE(describe(kind));
        const std::string path = dir.file("MAdr8.ext." + std::to_string(static_cast<int>(kind)));
        ASSERT_TRUE(put_not_a_file(path, kind));
        EXPECT_EQ(structfile_read(path.c_str(), out), structfile_status::not_opened);
    }
    EXPECT_EQ(values(out), (fields7{9, 9, 9, 9, 9, 9, 9}));
}

// In a sticky world-writable directory another user's link is not followed
// (the kernel's rule for protected links): the file does not open.
TEST_F(structfile, another_users_link_in_a_shared_directory_is_not_followed)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    fake::write_file(dir.file("target.ext"), written_line);
    const std::string shared = dir.file("shared");
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const std::string link = shared + "/MAdr1.ext";
    std::filesystem::create_symlink(dir.file("target.ext"), link);
    structfile_fields out{};
    EXPECT_EQ(structfile_read(link.c_str(), out), structfile_status::ok);
    ASSERT_EQ(::lchown(link.c_str(), unprivileged::nobody_uid, unprivileged::nobody_gid), 0);
    EXPECT_EQ(structfile_read(link.c_str(), out), structfile_status::not_opened);
}

// The file is read up to 4 KiB; a number that the bound cuts is not read.
TEST_F(structfile, reading_stops_at_4_kib)
{
    const std::string seven = "1 0x01 0xAB 0x0A 0x00 0x01 0x01";
    const std::size_t bound = 4096;
    fake::write_file(name, written_line + std::string(2 * bound, '7'));
    structfile_fields out{};
    EXPECT_EQ(structfile_read(name.c_str(), out), structfile_status::ok);
    EXPECT_EQ(values(out), written_fields);

    // The last field's "0x1" lies within the bound, its last digit past it.
    fake::write_file(name, seven + std::string(bound - seven.size() - 3, ' ') + "0x11\r\n");
    out = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(structfile_read(name.c_str(), out), structfile_status::damaged);
    EXPECT_EQ(values(out), (fields7{9, 9, 9, 9, 9, 9, 9}));
}

TEST_F(structfile, a_reader_of_the_slot_needs_the_line_only_up_to_the_device)
{
    fake::write_file(name, "1 0x01 0x02 0x0A\r\n");
    structfile_fields out = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(structfile_read(name.c_str(), out, structfile_slot_fields), structfile_status::ok);
    EXPECT_EQ(values(out), (fields7{1, 2, 10, 0, 0, 0, 0}));
    EXPECT_EQ(structfile_read(name.c_str(), out), structfile_status::damaged);

    fake::write_file(name, "1 0x01 0x02\r\n");
    out = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(structfile_read(name.c_str(), out, structfile_slot_fields), structfile_status::damaged);
    EXPECT_EQ(values(out), (fields7{9, 9, 9, 9, 9, 9, 9}));
}

TEST_F(structfile, attachment_builds_the_record_and_leaves_the_go_led_off)
{
    fake::write_file(name, "1 0x21 0x32 0x13 0x44 0x55 0x66 0x77\r\n");
    int result = -99;
    EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_init_ex(name.c_str()); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(korvel_count, 1);
    EXPECT_EQ(korvel_initlized, 1);
    korvel_unit* curr = tvk48r_gethandle(1);
    ASSERT_NE(curr, nullptr);
    EXPECT_EQ(korvel_root.next, curr);
    EXPECT_EQ(curr->next, nullptr);
    EXPECT_EQ(values(*curr), (fields7{0x21, 0x32, 0x13, 0x44, 0x55, 0x66, 0x77}));
    for (pci_dev* d : curr->dev_func)
        EXPECT_EQ(d, nullptr);

    const lines t = trace();
    EXPECT_EQ(t.front(), "alloc korvel_unit ok");
    for (std::size_t i = 1; i < t.size(); ++i) {
        const trace_lines::entry e = trace_lines::parse(t[i]);
        EXPECT_TRUE(e.is_cfg() && e.slot() == "32:13.0" && e.where == 0x38) << t[i];
    }
    EXPECT_EQ(fake::register_view(t), (lines{"wr 0 03", "rd 0", "wr 0 02"}));
}

TEST_F(structfile, probe_failure_frees_the_record_silently)
{
    const std::pair<const char*, platform::bios_read> cases[] = {
        {"GO LED bit clear", fake::answer(0x012)},
        {"nothing answers", fake::absent},
        {"absent value under filler bits", fake::answer(0x1234AFFF)},
        {"failed read", fake::failed_read(0x87)},
    };
    fake::write_file(name, written_line);
    for (const auto& [what, control] : cases) {
        SCOPED_TRACE(what);
        ext.regs[tunnel::control_reg] = control;
        int result = -99;
        EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_init_ex(name.c_str()); }), "");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(korvel_count, 0);
        EXPECT_EQ(korvel_initlized, 0);
        EXPECT_EQ(korvel_root.next, nullptr);
        EXPECT_EQ(fake::register_view(trace()), (lines{"wr 0 03", "rd 0"}));
    }
}

TEST_F(structfile, attachment_refusals)
{
    struct refusal {
        const char* what;
        std::function<void()> setup;
        bool null_name;
        std::string bytes;  // content of the file, "-" for no file
        int result;
        std::string message;
        lines accesses;
    };
    const refusal cases[] = {
        {"no name", [] {}, true, written_line, -2, "TVK48R Initialization Error : No Filename to Process!\n", {}},
        {"empty name", [&] { name.clear(); }, false, "-", -2,
         "TVK48R Initialization Error : No Filename to Process!\n", {}},
        {"out of memory", [&] { machine.on_alloc = [](const char*) { return false; }; }, false, written_line, -3,
         "TVK48R Initialization Error : korvel: out of memory.\n", {"alloc korvel_unit fail"}},
        {"missing file", [] {}, false, "-", -4, cant_open, {"alloc korvel_unit ok"}},
        {"directory at the name", [&] { std::filesystem::create_directory(name); }, false, "-", -4, cant_open,
         {"alloc korvel_unit ok"}},
        {"damaged file", [] {}, false, "1 0x01 0xAB 0x0A\r\n", -5,
         "TVK48R Initialization Error : Bad Structure File!\n", {"alloc korvel_unit ok"}},
        {"empty file", [] {}, false, "", -5, "TVK48R Initialization Error : Bad Structure File!\n",
         {"alloc korvel_unit ok"}},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        name = dir.file("MAdr1.ext");
        std::filesystem::remove_all(name);
        machine.on_alloc = [](const char*) { return true; };
        if (c.bytes != "-")
            fake::write_file(name, c.bytes);
        c.setup();
        int result = 0;
        EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_init_ex(c.null_name ? nullptr : name.c_str()); }), c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(trace(), c.accesses);
        EXPECT_EQ(korvel_count, 0);
        EXPECT_EQ(korvel_initlized, 0);
        EXPECT_EQ(korvel_root.next, nullptr);
    }
}

TEST_F(structfile, second_attachment_is_refused_and_keeps_the_first)
{
    attach(written_line);
    korvel_unit* first = tvk48r_gethandle(1);
    int result = 0;
    EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_init_ex(name.c_str()); }),
              "TVK48R Initialization Error : TVK48R Had Been Initialized!\n");
    EXPECT_EQ(result, -1);
    // Being attached is tested before the name.
    EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_init_ex(nullptr); }),
              "TVK48R Initialization Error : TVK48R Had Been Initialized!\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(trace(), lines{});
    EXPECT_EQ(korvel_count, 1);
    EXPECT_EQ(korvel_root.next, first);
    EXPECT_EQ(tvk48r_gethandle(1), first);
}

TEST_F(structfile, save_and_attach_round_trip_is_byte_identical)
{
    korvel_unit rec = record({3, 0xFF, 0x1F, 1, 8, 0, 1});
    ASSERT_EQ(tvk48r_savestructure(name.c_str(), &rec), 0);
    const std::string saved = fake::read_file(name);
    ASSERT_EQ(tvk48r_init_ex(name.c_str()), 0);
    EXPECT_EQ(values(*tvk48r_gethandle(1)), values(rec));

    std::filesystem::remove(name);
    EXPECT_EQ(tvk48r_exit_ex(name.c_str()), 0);
    EXPECT_EQ(fake::read_file(name), saved);
}

TEST_F(structfile, release_with_and_without_rewrite)
{
    const std::string hand_written = "  5 0x1FF\t2 0a 0 1 1 1\n";
    const std::pair<bool, std::string> cases[] = {
        {false, hand_written},                              // left as it was
        {true, "1 0xFF 0x02 0x0A 0x00 0x01 0x01 0x01\r\n"},  // rewritten in the writer's form
    };
    for (const auto& [rewrite, expected] : cases) {
        SCOPED_TRACE(rewrite);
        korvel_count = 0;
        attach(hand_written);
        int result = -99;
        EXPECT_EQ(fake::stdout_of([&, rewrite = rewrite] { result = tvk48r_exit_ex(rewrite ? name.c_str() : nullptr); }), "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(fake::read_file(name), expected);
        EXPECT_EQ(trace(), lines{});
        EXPECT_EQ(korvel_initlized, 0);
        EXPECT_EQ(korvel_root.next, nullptr);
        EXPECT_EQ(korvel_count, 1);
    }
}

TEST_F(structfile, release_whose_write_back_fails_still_releases)
{
    const std::string dir_at_name = dir.file("MAdr2.ext");
    // A file its owner made read-only is not replaced, by root either.
    const std::string read_only = dir.file("MAdr3.ext");
    const std::string old_line = "1 0x03 0x00 0x05 0x00 0x01 0x00 0x00\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", "TVK48R Save Structure Error : No Filename to Process!\n"},
        {dir_at_name, cant_open},
        {read_only, cant_open},
    };
    std::filesystem::create_directory(dir_at_name);
    fake::write_file(read_only, old_line);
    ::chmod(read_only.c_str(), 0444);
    for (const auto& [filename, message] : cases) {
        SCOPED_TRACE(filename);
        attach(written_line);
        const lines before = dir.names();
        int result = -99;
        EXPECT_EQ(fake::stdout_of([&, f = filename.c_str()] { result = tvk48r_exit_ex(f); }), message);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(dir.names(), before);  // no temporary file left behind
        EXPECT_TRUE(std::filesystem::is_directory(dir_at_name));
        EXPECT_EQ(fake::read_file(read_only), old_line);
        EXPECT_EQ(mode_of(read_only), 0444u);
        EXPECT_EQ(korvel_initlized, 0);
        EXPECT_EQ(korvel_root.next, nullptr);
    }
}

// The owner of a structure file made it read-only: the release, by that
// owner, prints the writer's message and still succeeds.
TEST_F(structfile, release_of_a_read_only_file_as_its_owner)
{
    SKIP_UNLESS_UNPRIVILEGED_CHILD_POSSIBLE();
    const std::string old_line = "1 0x03 0x00 0x05 0x00 0x01 0x00 0x00\r\n";
    temp_dir work;
    const std::string file = work.file("MAdr1.ext");
    fake::write_file(file, old_line);
    ::chmod(file.c_str(), 0444);
    unprivileged::give_to_nobody(file);
    unprivileged::give_to_nobody(work.path);
    attach(written_line);
    const caught c = as_nobody_printing([&] { return tvk48r_exit_ex(file.c_str()); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, cant_open);
    EXPECT_EQ(fake::read_file(file), old_line);
    EXPECT_EQ(mode_of(file), 0444u);
    EXPECT_EQ(work.names(), lines{"MAdr1.ext"});
}

TEST_F(structfile, release_when_not_attached_writes_nothing)
{
    for (const char* filename : {static_cast<const char*>(nullptr), "MAdr1.ext"}) {
        const std::string path = filename ? dir.file(filename) : std::string();
        int result = 0;
        EXPECT_EQ(fake::stdout_of([&] { result = tvk48r_exit_ex(filename ? path.c_str() : nullptr); }),
                  "TVK48R Exit Error : TVK48R Had Not Been Initialized!\n");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(dir.names(), lines{});
    }
}

}  // namespace

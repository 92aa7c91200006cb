// Structure file writer and reader, and attachment to one extender from its
// structure file.
#include "structfile.h"

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "korvel_private.h"
#include "open_file.h"
#include "platform.h"
#include "replace_file.h"
#include "tunnel_regs.h"

namespace {

constexpr const char* cant_open_file = "TVK48R Initialization Error : Can't Open File!\n";

// The written line has 38 bytes; a hand-written one may have more white
// space.  What lies beyond this is not read.
constexpr std::size_t max_structfile_size = 4096;

// The file is replaced as a whole (see fileio::replace_file): a failed write
// leaves the old line, and a file its owner made read-only is refused.  The
// line ends in CR LF whatever the host's text mode does.
bool write_line(const char* filename, const korvel_unit& r)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, "1 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X 0x%.2X\r\n",
                                unsigned{r.lpt_addr}, unsigned{r.bus}, unsigned{r.dev}, unsigned{r.is_multi},
                                unsigned{r.func_count}, unsigned{r.pwr_enable}, unsigned{r.card_status});
    return n > 0 && static_cast<std::size_t>(n) < sizeof line &&
           fileio::replace_file(filename, std::string_view(line, static_cast<std::size_t>(n)));
}

}  // namespace

structfile_status structfile_read(const char* filename, structfile_fields& out, int fields_needed)
{
    std::string text;
    if (!filename || fileio::read_text(filename, max_structfile_size, text) != 0)
        return structfile_status::not_opened;
    unsigned int v[7] = {};
    const int converted =
        std::sscanf(text.c_str(), "%*d %X %X %X %X %X %X %X ", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    if (converted < fields_needed)
        return structfile_status::damaged;
    out = {static_cast<u8>(v[0]), static_cast<u8>(v[1]), static_cast<u8>(v[2]), static_cast<u8>(v[3]),
           static_cast<u8>(v[4]), static_cast<u8>(v[5]), static_cast<u8>(v[6])};
    return structfile_status::ok;
}

int structfile_name(char* buf, std::size_t size, u8 module_address)
{
    return std::snprintf(buf, size, "MAdr%.1X.ext", unsigned{module_address});
}

int tvk48r_savestructure(const char* filename, struct korvel_unit* curr)
{
    if (!filename || !*filename) {
        std::fputs("TVK48R Save Structure Error : No Filename to Process!\n", stdout);
        return -1;
    }
    if (!curr) {
        std::fputs("TVK48R Save Structure Error : No Structure Found!\n", stdout);
        return -2;
    }
    if (!write_line(filename, *curr)) {
        std::fputs(cant_open_file, stdout);
        return -3;
    }
    return 0;
}

// Results: 0 attached; -1 already initialised or the extender did not answer
// the probe; -2 no file name; -3 out of memory; -4 file not opened; -5 the
// file's line lacks fields (refused before any tunnel access).
int tvk48r_init_ex(const char* filename)
{
    if (korvel_initlized > 0) {
        std::fputs("TVK48R Initialization Error : TVK48R Had Been Initialized!\n", stdout);
        return -1;
    }
    if (!filename || !*filename) {
        std::fputs("TVK48R Initialization Error : No Filename to Process!\n", stdout);
        return -2;
    }
    korvel_root = korvel_unit{};

    void* memory = platform::alloc(sizeof(korvel_unit), platform::tag::korvel_unit);
    if (!memory) {
        std::fputs("TVK48R Initialization Error : korvel: out of memory.\n", stdout);
        return -3;
    }
    korvel_unit* const rec = new (memory) korvel_unit{};

    structfile_fields fields{};
    switch (structfile_read(filename, fields)) {
    case structfile_status::ok:
        break;
    case structfile_status::not_opened:
        std::fputs(cant_open_file, stdout);
        platform::release(rec);
        return -4;
    case structfile_status::damaged:
        std::fputs("TVK48R Initialization Error : Bad Structure File!\n", stdout);
        platform::release(rec);
        return -5;
    }
    rec->lpt_addr = fields.lpt_addr;
    rec->bus = fields.bus;
    rec->dev = fields.dev;
    rec->is_multi = fields.is_multi;
    rec->func_count = fields.func_count;
    rec->pwr_enable = fields.pwr_enable;
    rec->card_status = fields.card_status;

    // Probe: the GO LED's value bit must read back set, from a read that
    // succeeded and met something that answers.
    tvk48r_writereg(rec, tunnel::control_reg, tunnel::go_led_on);
    u32 rval = 0;
    if (tvk48r_readreg(rec, tunnel::control_reg, &rval) != 0 || !(rval & tunnel::go_led_bit)) {
        platform::release(rec);
        return -1;
    }

    ++korvel_count;
    rec->next = nullptr;
    korvel_root.next = rec;
    korvel_initlized = 1;
    tvk48r_writereg(rec, tunnel::control_reg, tunnel::go_led_off);
    return 0;
}

// The write-back at release does not affect the result.
int tvk48r_exit_ex(const char* filename)
{
    if (korvel_initlized == 0) {
        std::fputs("TVK48R Exit Error : TVK48R Had Not Been Initialized!\n", stdout);
        return -1;
    }
    if (filename)
        tvk48r_savestructure(filename, korvel_root.next);
    korvel_release_list();
    return 0;
}

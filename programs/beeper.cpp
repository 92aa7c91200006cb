#include "beeper.h"

#include <cstdio>

#include <pci>

#include "frame.h"
#include "platform.h"
#include "structfile.h"
#include "tunnel_regs.h"

namespace beeper {

namespace {

void wait(int ms)
{
    if (ms != 0)
        platform::wait_ms(static_cast<std::uint32_t>(ms));
}

}  // namespace

int run(int argc, char** argv, const program& p)
{
    platform::start();
    companypage();
    if (argc <= 1) {
        std::printf("Error!  Please specify Module Address!\n");
        frame::help_page(p.help);
        return 1;
    }
    const u8 devaddr = static_cast<u8>(frame::decimal_argument(argv[1]));
    int freq_sel = argc > 2 ? frame::decimal_argument(argv[2]) & 0xFF : 0;
    freq_sel = (freq_sel & 7) + 8;
    int sleep_time = argc > 3 ? frame::decimal_argument(argv[3]) : 300;
    if (sleep_time < 0)
        sleep_time = 100;

    char* name = static_cast<char*>(platform::alloc(frame::name_buffer_size, platform::tag::name_buffer));
    if (!name) {
        std::printf("TVK48R Initialization Error : tvk48r: out of memory.\n");
        return frame::no_memory_status;
    }
    structfile_name(name, frame::name_buffer_size, devaddr);

    // Only the bus and device are used, so a line that ends after them will
    // do.  Without them there is no extender to address: no beep is sent and
    // the run does not count as done.
    structfile_fields fields{};
    const structfile_status read = structfile_read(name, fields, structfile_slot_fields);
    platform::release(name);
    if (read == structfile_status::not_opened) {
        if (p.missing_file)
            std::fputs(p.missing_file, stdout);
        return 2;
    }
    if (read == structfile_status::damaged) {
        std::printf("TVK48R Initialization Error : Bad Structure File!\n");
        return 2;
    }

    for (int i = 0; i < p.beeps; ++i) {
        tvk48r_writereg_ex(fields.bus, fields.dev, tunnel::module_reg, static_cast<u32>(freq_sel) + tunnel::beeper_on);
        wait(sleep_time);
        tvk48r_writereg_ex(fields.bus, fields.dev, tunnel::module_reg, static_cast<u32>(freq_sel) + tunnel::beeper_off);
        wait(sleep_time);
    }
    return 0;
}

}  // namespace beeper

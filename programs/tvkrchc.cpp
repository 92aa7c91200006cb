// tvkrchc: wait until a card is plugged into the slot of one extender.
#include <cstdio>

#include <pci>

#include "frame.h"
#include "platform.h"
#include "structfile.h"

int main(int argc, char** argv)
{
    platform::start();

    char* fname = static_cast<char*>(platform::alloc(frame::name_buffer_size, platform::tag::name_buffer));
    if (!fname) {
        std::printf("TVK48R Initialization Error : TVK48R: out of memory.\n");
        return frame::no_memory_status;
    }
    if (argc <= 1) {
        std::printf("Error!  Please specify Address!\n");
        std::printf("Example : plugwt 0\n");
        platform::release(fname);
        return 1;
    }
    if (argc > 2)
        frame::decimal_argument(argv[2]);  // read, not used
    const u8 devaddr = static_cast<u8>(frame::decimal_argument(argv[1]));
    structfile_name(fname, frame::name_buffer_size, devaddr);

    tvk48r_init_ex(fname);
    if (korvel_count == 0) {
        std::printf("TVK48R Not Found at Addr[%d]!\n", devaddr);
        platform::release(fname);
        return 2;
    }
    korvel_unit* curr = tvk48r_gethandle(1);
    if (!curr) {
        std::printf("TVK48R Handle Error!\n");
        platform::release(fname);
        return 1;
    }

    std::printf("Waiting Card to be Plugged......................!\n");
    int status;
    do {
        status = tvk48r_checkcard(curr);
        platform::wait_ms(500);
    } while (status == 1);
    std::printf("Card Plugged!\n");

    tvk48r_exit_ex(fname);
    platform::release(fname);
    return 0;
}

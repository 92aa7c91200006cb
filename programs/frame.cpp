#include "frame.h"

#include <cstdio>
#include <cstdlib>

#include "banner.h"
#include "platform.h"
#include "structfile.h"

namespace frame {

void banner()
{
#if TVK48R_HAS_DIRECT_PORT
    companypagerev(11);
#else
    companypage();
#endif
}

int run(int argc, char** argv, const program& p)
{
    platform::start();
    banner();
    if (argc <= 1) {
        std::printf("Error!  Please specify Module Address!\n");
        if (p.help)
            help_page(p.help);
        return 1;
    }
    const u8 devaddr = static_cast<u8>(decimal_argument(argv[1]));

    char* filename = static_cast<char*>(platform::alloc(name_buffer_size, platform::tag::name_buffer));
    if (!filename) {
        std::fputs(p.no_memory, stdout);
        return no_memory_status;
    }
    structfile_name(filename, name_buffer_size, devaddr);

    tvk48r_init_ex(filename);
    if (korvel_count == 0) {
        std::printf("TVK48R Not Found at Addr[%d]!\n", devaddr);
        tvk48r_exit_ex(nullptr);
        platform::release(filename);
        return 2;
    }
    korvel_unit* curr = tvk48r_gethandle(1);

    const outcome done = p.action(curr, devaddr);
    const int released = tvk48r_exit_ex(done.how == release::rewrite ? filename : nullptr);
    if (released != 0 && p.release_failed)
        std::fputs(p.release_failed, stdout);
    platform::release(filename);
    return done.status;
}

}  // namespace frame

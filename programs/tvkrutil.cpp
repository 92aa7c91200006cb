// tvkrutil: print where one extender sits and what its three registers hold.
#include <cstdio>

#include <pci>

#include "frame.h"

namespace {

frame::outcome view(korvel_unit* curr, u8)
{
    std::printf("Bus[0x%.2X] Dev[0x%.2X]\n", curr->bus, curr->dev);
    tvk48r_test(curr);
    return {0, frame::release::keep};
}

}  // namespace

int main(int argc, char** argv)
{
    return frame::run(argc, argv, {nullptr, "TVK48R Initialization Error : tvk48r: out of memory.\n", view, nullptr});
}

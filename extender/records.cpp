// The extender list and handles by position.
#include <pci>

#include "korvel_private.h"
#include "platform.h"

struct korvel_unit korvel_root = {};
int korvel_count = 0;
int korvel_initlized = 0;

struct korvel_unit* tvk48r_gethandle(u8 index)
{
    if (index == 0 || korvel_count <= 0 || index > korvel_count)
        return nullptr;
    korvel_unit* curr = korvel_root.next;
    for (int i = 1; curr && i < index; ++i)
        curr = curr->next;
    return curr;
}

// The release walks the list itself rather than going through the 8-bit
// positions of tvk48r_gethandle, so that records past the 255th are freed
// too and none is freed twice.
void korvel_release_list()
{
    korvel_unit* curr = korvel_root.next;
    while (curr) {
        korvel_unit* const next = curr->next;
        platform::release(curr);
        curr = next;
    }
    korvel_root.next = nullptr;
    korvel_initlized = 0;
}

int tvk48r_exit()
{
    korvel_release_list();
    return 0;
}

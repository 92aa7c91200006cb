// Extender list state shared by the library's own files: the list head, the
// initialisation flag and the release of every record.
#ifndef TVK48R_KORVEL_PRIVATE_H
#define TVK48R_KORVEL_PRIVATE_H

#include <pci>

// Head of the extender list: only `next` is used, leading to the first record.
extern struct korvel_unit korvel_root;
// 1 while the library is initialised.
extern int korvel_initlized;

// Frees every record of the list once, whatever korvel_count says, empties
// the list and leaves the library not initialised.  korvel_count keeps its
// value.
void korvel_release_list();

#endif

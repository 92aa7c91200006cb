// Globals of the PCI bus layer that its own files share and that stay out of
// the libraries' shared header.
#ifndef TVK48R_PCIBUS_PRIVATE_H
#define TVK48R_PCIBUS_PRIVATE_H

#include <pci>

// Root bus record (bus 0); its `devices` is the first record of bus 0.
extern struct pci_bus pci_root;
// 1 once the bus scan has completed.
extern int pci_initialized;

#endif

// Register tunnel: the extender's three registers are reached through runs of
// 32-bit configuration accesses at offset 0x38 of function 0 of its slot.
#include <pci>

#include "tunnel_regs.h"

namespace {

int tunnel_devfn(u8 dev) { return (dev * 8) & 0xFF; }

void send(u8 bus, u8 dev, u32 word) { pcibios_write_config_dword(bus, tunnel_devfn(dev), tunnel::offset, word); }

void open_sequence(u8 bus, u8 dev, int offset)
{
    for (int i = 0; i < libversion::opening_idle_words; ++i)
        send(bus, dev, tunnel::idle_word);
    send(bus, dev, tunnel::select_word + (offset & 0xFF));
}

// The answer is the low 12 bits of the dword read; all of them set means
// that nothing answered.
int answer(u32 dword, u32* data, int status)
{
    *data = dword & tunnel::answer_mask;
    return *data == tunnel::absent ? 1 : status;
}

}  // namespace

int tvk48r_readreg_ex(u8 bus, u8 dev, int offset, u32* data)
{
    u32 rval = 0;
    open_sequence(bus, dev, offset);
    const int status = pcibios_read_config_dword(bus, tunnel_devfn(dev), tunnel::offset, &rval);
    send(bus, dev, tunnel::idle_word);
    return answer(rval, data, status);
}

int tvk48r_writereg_ex(u8 bus, u8 dev, int offset, u32 data)
{
    open_sequence(bus, dev, offset);
    const int status =
        pcibios_write_config_dword(bus, tunnel_devfn(dev), tunnel::offset, tunnel::data_word + (data & 0xFF));
    send(bus, dev, tunnel::idle_word);
    return status;
}

int tvk48r_readreg(korvel_unit* curr, int offset, u32* data) { return tvk48r_readreg_ex(curr->bus, curr->dev, offset, data); }

int tvk48r_writereg(korvel_unit* curr, int offset, u32 data)
{
    return tvk48r_writereg_ex(curr->bus, curr->dev, offset, data);
}

#if TVK48R_HAS_DIRECT_PORT

namespace {

void send_io(u8 bus, u8 dev, u32 word) { pcibiosio_write_config_dword(bus, tunnel_devfn(dev), tunnel::offset, word); }

void open_sequence_io(u8 bus, u8 dev, int offset)
{
    send_io(bus, dev, tunnel::idle_word);
    send_io(bus, dev, tunnel::idle_word);
    send_io(bus, dev, tunnel::select_word + (offset & 0xFF));
}

}  // namespace

int tvk48r_readreg_io(korvel_unit* curr, int offset, u32* data)
{
    u32 rval = 0;
    open_sequence_io(curr->bus, curr->dev, offset);
    pcibiosio_read_config_dword(curr->bus, tunnel_devfn(curr->dev), tunnel::offset, &rval);
    send_io(curr->bus, curr->dev, tunnel::idle_word);
    return answer(rval, data, 0);
}

// The direct-port write sends no closing idle word.
int tvk48r_writereg_io(korvel_unit* curr, int offset, u32 data)
{
    open_sequence_io(curr->bus, curr->dev, offset);
    send_io(curr->bus, curr->dev, tunnel::data_word + (data & 0xFF));
    return 0;
}

#endif

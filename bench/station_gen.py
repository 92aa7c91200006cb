#!/usr/bin/env python3
"""Generates simulated-station benchmark inputs.

  station_gen.py station N FILE   a station file with N functions: a host
                                  bridge, PCI-to-PCI bridges in a binary tree
                                  and endpoint functions spread over its buses,
                                  with an extender on each of buses 0 to 3
                                  (power enable and slot power on, so its
                                  card answers); beyond the 63,575 that 256
                                  buses hold, the rest sit behind an endpoint
                                  function, so they never answer
  station_gen.py lspci N FILE     an lspci -xxx dump of N functions of the
                                  same shape (bridges and endpoints)

Every byte is derived from the function's place, so the same N always gives
the same file.
"""
import json
import sys

ENDPOINT_DEVS = range(6, 30)  # dev 5 is the extender slot, 30/31 the bridges
PER_BUS = len(ENDPOINT_DEVS) * 8
PARKED_DEV = 4  # bus 0's slot for the bridge that parks what cannot answer


def endpoint_config(bus, dev, fn):
    seed = (bus * 256 + dev * 8 + fn) * 2654435761 & 0xFFFFFFFF
    c = bytearray(256)
    for i in range(0x40, 256):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        c[i] = seed >> 16 & 0xFF
    c[0:4] = bytes([0x86, 0x80, dev, 0x10 + fn])
    c[4:12] = bytes([0x07, 0x00, 0x10, 0x02, 0x03, 0x00, 0x00, 0x02])
    c[0x0E] = 0x80 if fn == 0 else 0x00
    c[0x10:0x14] = bytes([0x00, 0x00, 0xF0 - bus % 16, 0xFE])
    c[0x14:0x18] = bytes([0x01, 0xE0, 0x00, 0x00])
    c[0x2C:0x30] = bytes([0x86, 0x80, 0x00, 0x10])
    c[0x3C:0x3E] = bytes([0x0B, 0x01])
    return c


def bridge_config(primary, secondary, subordinate):
    c = bytearray(256)
    c[0:12] = bytes([0x86, 0x80, 0x4E, 0x24, 0x07, 0x00, 0x10, 0x00, 0xD9, 0x00, 0x04, 0x06])
    c[0x0E] = 0x01
    c[0x18:0x1B] = bytes([primary, secondary, subordinate])
    return c


def tree(n):
    """Buses of a binary tree numbered depth first, as (bus, parent, subordinate)."""
    count = min(256, max(4, -(-n // PER_BUS)))
    buses = []

    def build(index, parent):
        bus = len(buses)
        buses.append([bus, parent, bus])
        for child in (2 * index + 1, 2 * index + 2):
            if child < count:
                sub = build(child, bus)
                buses[bus][2] = max(buses[bus][2], sub)
        return buses[bus][2]

    build(0, None)
    return buses


def endpoint_slots(bus, bridges):
    """A bus's endpoint places, in the order they are taken: devices 6 to 29
    first, then the devices left free by the host bridge, the extender slots
    and the bus's own bridges (never devfn 255, which the scan does not read)."""
    slots = [(dev, fn) for dev in ENDPOINT_DEVS for fn in range(8)]
    extra = [dev for dev in range(5) if bus != 0 or dev not in (0, PARKED_DEV)]
    extra += ([5] if bus >= 4 else []) + [dev for dev in (30, 31) if dev - 30 >= bridges]
    slots += [(dev, fn) for dev in extra for fn in range(8) if dev * 8 + fn != 255]
    return slots


def functions(n):
    """Every function as (bus, dev, fn, config, secondary bus or None), host bridge first.

    Endpoints are dealt to the buses in turn, one place of each bus per round,
    so they spread evenly.  What no bus has room for is parked behind an
    endpoint at 00:04.0, where nothing answers, the scan sees one function
    and walks no further: behind it bridges with bus numbers unset, with up
    to 256 functions each; their buses are keyed "parked" and ("parked",
    bridge)."""
    buses = tree(n)
    out = [(0, 0, 0, bytearray([0x86, 0x80, 0x90, 0x71] + [0] * 7 + [0x06] + [0] * 244), None)]
    children = {}
    for bus, parent, sub in buses[1:]:
        children.setdefault(parent, []).append((bus, sub))
    for bus, _, _ in buses:
        for k, (child, sub) in enumerate(children.get(bus, [])):
            out.append((bus, 30 + k, 0, bridge_config(bus, child, sub), child))
    endpoints = n - 1 - (len(buses) - 1)
    slots = [endpoint_slots(bus, len(children.get(bus, []))) for bus, _, _ in buses]
    rounds = max(len(s) for s in slots)
    dealt = [(k, i) for k in range(rounds) for i in range(len(buses)) if k < len(slots[i])][:max(0, endpoints)]
    for i, k in sorted((i, k) for k, i in dealt):
        bus = buses[i][0]
        dev, fn = slots[i][k]
        out.append((bus, dev, fn, endpoint_config(bus, dev, fn), None))
    rest = endpoints - len(dealt)
    if rest > 0:
        out.append((0, PARKED_DEV, 0, endpoint_config(0, PARKED_DEV, 0), "parked"))
        rest -= 1
        groups = -(-rest // 257)  # each a bridge and up to 256 functions behind it
        if groups > 256:
            sys.exit("station_gen.py: too many functions")
        rest -= groups
        for g in range(groups):
            out.append(("parked", g >> 3, g & 7, bridge_config(0, 0, 0), ("parked", g)))
            for devfn in range(min(256, rest)):
                out.append((("parked", g), devfn >> 3, devfn & 7, endpoint_config(256 + g, devfn >> 3, devfn & 7),
                            None))
            rest -= min(256, rest)
    return out


def capacity():
    """The most functions a station can have that all answer."""
    lo, hi = 1, 1 << 17
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if all(isinstance(f[4], int) or f[4] is None for f in functions(mid)):
            lo = mid
        else:
            hi = mid - 1
    return lo


def config_text(c):
    return "\n".join("%02x: " % row + " ".join("%02x" % b for b in c[row:row + 16]) for row in range(0, 256, 16))


def station(n):
    fns = functions(n)
    by_bus = {}
    for f in fns:
        by_bus.setdefault(f[0], []).append(f)

    def node(f, top):
        bus, dev, fn, c, secondary = f
        j = {"bus": bus} if top else {}
        j.update({"dev": dev, "fn": fn, "config": config_text(c)})
        if secondary is None and fn == 0 and dev % 4 == 0:
            j["bars"] = [4096, 256]
            j["readonly"] = ["0x40-0x4f", "0x60"]
        if secondary is not None:
            j["behind"] = [node(g, False) for g in by_bus.get(secondary, [])]
        return j

    root = [node(f, True) for f in by_bus[0]]
    extenders = []
    for bus in range(4):
        card = {"present": True, "functions": [{"fn": 0, "config": config_text(endpoint_config(bus, 5, 0))}],
                "shorts": []}
        extenders.append({"bus": bus, "dev": 5, "module_address": bus, "control": "0x50", "module": "0x00",
                          "card": card})
    return {"comment": "benchmark station: %d functions" % n, "clock_ms": 0, "root": root,
            "extenders": extenders, "keys": [], "faults": []}


def lspci(n):
    lines = []
    fns = functions(n)
    if any(secondary is not None and not isinstance(secondary, int) for *_, secondary in fns):
        sys.exit("station_gen.py: an lspci dump holds only functions that answer: at most %d" % capacity())
    for bus, dev, fn, c, secondary in fns:
        kind = "PCI bridge: Intel Corporation 82801 PCI Bridge" if secondary is not None else \
            "Ethernet controller: Intel Corporation 82540EM Gigabit Ethernet Controller (rev 03)"
        lines.append("%02x:%02x.%d %s" % (bus, dev, fn, kind))
        lines.extend("%02x: " % row + " ".join("%02x" % b for b in c[row:row + 16]) for row in range(0, 256, 16))
        lines.append("")
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("station", "lspci"):
        sys.exit(__doc__)
    n = int(sys.argv[2])
    with open(sys.argv[3], "w") as f:
        if sys.argv[1] == "station":
            json.dump(station(n), f, indent=2)
            f.write("\n")
        else:
            f.write(lspci(n))


if __name__ == "__main__":
    main()

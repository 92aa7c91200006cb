// The station file's writer: the model laid out as JSON text, and saved.
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "json_text.h"
#include "replace_file.h"
#include "shown_text.h"
#include "station_impl.h"

namespace sim {

namespace {

// The member `name`: an array of `list`'s items, each laid out by `write`.
template <class List, class Write>
void write_array(jtext::writer& o, std::string_view name, const List& list, Write write)
{
    o.key(name);
    o.begin_array();
    for (const auto& v : list) {
        o.item();
        write(v);
    }
    o.end_array();
}

void write_function(jtext::writer& o, const function_node& f, bool root, bool card)
{
    o.begin_object();
    if (root) {
        o.key("bus");
        o.number(f.bus);
    }
    if (!card) {
        o.key("dev");
        o.number(f.dev);
    }
    o.key("fn");
    o.number(f.fn);
    o.key("config");
    o.config(f.config);
    if (f.has_bars)
        write_array(o, "bars", f.bar_sizes, [&](std::uint32_t size) { o.number(size); });
    if (!f.readonly.empty())
        write_array(o, "readonly", f.readonly, [&](const auto& range_of) {
            const auto& [from, to] = range_of;
            char range[16];
            if (from == to)
                std::snprintf(range, sizeof range, "0x%02X", from);
            else
                std::snprintf(range, sizeof range, "0x%02X-0x%02X", from, to);
            o.string(range);
        });
    if (!f.behind.empty())
        write_array(o, "behind", f.behind, [&](const function_node& child) { write_function(o, child, false, false); });
    o.end_object();
}

void write_beep(jtext::writer& o, const beep& b, bool off)
{
    o.begin_object();
    o.key("on_ms");
    o.number(b.on_ms);
    if (off) {
        o.key("off_ms");
        o.number(b.off_ms);
    }
    o.key("freq");
    o.number(b.freq);
    o.end_object();
}

void write_extender(jtext::writer& o, const extender& e)
{
    o.begin_object();
    o.key("bus");
    o.number(e.bus);
    o.key("dev");
    o.number(e.dev);
    o.key("module_address");
    o.number(e.module_address);
    o.key("control");
    o.hex(e.control, 2);
    o.key("module");
    o.hex(e.module, 2);
    o.key("card");
    o.begin_object();
    o.key("present");
    o.boolean(e.card_present);
    write_array(o, "functions", e.card, [&](const function_node& f) { write_function(o, f, false, true); });
    o.key("shorts");
    o.begin_array();
    for (const rail& r : rails)
        if (e.shorts & r.bit) {
            o.item();
            o.string(r.name);
        }
    o.end_array();
    o.end_object();
    write_array(o, "plug", e.plug, [&](const plug_event& p) {
        o.begin_object();
        o.key("at_ms");
        o.number(p.at_ms);
        o.key("card");
        o.string(p.in ? "in" : "out");
        o.end_object();
    });
    write_array(o, "beeps", e.beeps, [&](const beep& b) { write_beep(o, b, true); });
    if (e.sounding) {
        o.key("sounding");
        write_beep(o, *e.sounding, false);
    }
    o.end_object();
}

// Room enough for the written functions in `list` at JSON depth `depth`
// (memory reserved but not written costs nothing).
std::size_t room_for(const std::vector<function_node>& list, std::size_t depth)
{
    std::size_t n = 0;
    for (const function_node& f : list)
        n += 1024 + (12 + f.bar_sizes.size() + f.readonly.size()) * (2 * depth + 32) + room_for(f.behind, depth + 2);
    return n;
}

}  // namespace

std::string write_station(const station_impl& s)
{
    jtext::writer o;
    std::size_t room = 64 * 1024 + room_for(s.root, 2);
    for (const extender& e : s.extenders)
        room += 1024 + 64 * (e.plug.size() + e.beeps.size()) + room_for(e.card, 5);
    o.reserve(room);
    o.begin_object();
    if (s.comment) {
        o.key("comment");
        o.raw(*s.comment);
    }
    o.key("clock_ms");
    o.number(s.clock);
    if (s.clock_limit) {
        o.key("clock_limit_ms");
        o.number(*s.clock_limit);
    }
    char version[8];
    std::snprintf(version, sizeof version, "%x.%02x", s.bios.bh, s.bios.bl);
    o.key("pci_bios");
    o.begin_object();
    o.key("present");
    o.boolean(s.bios.present);
    o.key("version");
    o.string(version);
    o.key("mechanisms");
    o.hex(s.bios.mechanisms, 2);
    o.key("last_bus");
    if (s.bios.last_bus)
        o.number(*s.bios.last_bus);
    else
        o.null();
    o.key("ah");
    o.number(s.bios.ah);
    o.key("edx");
    o.hex(s.bios.edx, 8);
    o.key("refuse_calls");
    o.boolean(s.bios.refuse_calls);
    o.end_object();
    if (s.bios32) {
        o.key("bios32");
        o.begin_object();
        o.key("address");
        o.hex(s.bios32->address, 5);
        o.key("entry");
        o.hex(s.bios32->entry, 5);
        o.key("revision");
        o.number(s.bios32->revision);
        o.key("length");
        o.number(s.bios32->length);
        o.key("checksum");
        o.string(s.bios32->good ? "good" : "bad");
        o.end_object();
    }
    write_array(o, "root", s.root, [&](const function_node& f) { write_function(o, f, true, false); });
    write_array(o, "extenders", s.extenders, [&](const extender& e) { write_extender(o, e); });
    write_array(o, "keys", s.keys, [&](const key_event& k) {
        o.begin_object();
        o.key("at_ms");
        o.number(k.at_ms);
        o.key("key");
        o.string(k.key);
        if (k.read) {
            o.key("read");
            o.number(static_cast<std::uint64_t>(k.read));
        }
        o.end_object();
    });
    write_array(o, "faults", s.faults, [&](const fault& f) { o.raw(f.source); });
    o.end_object();
    o.text() += '\n';
    return std::move(o.text());
}

platform::result<> save_station(const station_impl& s, const std::string& path)
{
    const std::string failed = text::shown(path) + ": cannot write the station back: ";
    std::string body;
    try {
        body = write_station(s);
    } catch (const std::bad_alloc&) {
        return platform::failure{failed + "out of memory"};
    } catch (const std::exception& e) {
        return platform::failure{failed + e.what()};
    }
    const fileio::replace_result r = fileio::replace_file(path, body);
    if (r)
        return {};
    return platform::failure{failed + (r.where != path ? text::shown(r.where) + ": " : "") + std::strerror(r.error)};
}

}  // namespace sim

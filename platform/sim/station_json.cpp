// The station file: reading it into the model, writing the model back, and
// the station as a platform backend on top of the model.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <unistd.h>

#include "sim.h"
#include "station.h"
#include "station_lock.h"
#include "station_impl.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// --- Reading -------------------------------------------------------------

// A place in the document, for messages: "extenders[1].card.functions[0]".
struct where {
    std::string path;
    where at(const std::string& key) const { return {path.empty() ? key : path + "." + key}; }
    where at(std::size_t i) const { return {path + "[" + std::to_string(i) + "]"}; }
    [[noreturn]] void fail(const std::string& what) const
    {
        throw load_error((path.empty() ? std::string("top level") : path) + ": " + what);
    }
};

void expect_object(const json& j, const where& w, std::initializer_list<const char*> keys)
{
    if (!j.is_object())
        w.fail("expected an object");
    for (const auto& item : j.items()) {
        bool known = false;
        for (const char* k : keys)
            known = known || item.key() == k;
        if (!known)
            w.fail("unknown key \"" + item.key() + "\"");
    }
}

const json& expect_array(const json& j, const where& w)
{
    if (!j.is_array())
        w.fail("expected an array");
    return j;
}

// A number: a JSON number, or a string in C notation ("0x1F", "31", "017").
std::uint64_t number(const json& j, const where& w, std::uint64_t max)
{
    std::uint64_t v = 0;
    if (j.is_number_unsigned())
        v = j.get<std::uint64_t>();
    else if (j.is_number_integer())
        w.fail("expected a number from 0 to " + std::to_string(max));
    else if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0])))
            w.fail("not a number: \"" + s + "\"");
        char* end = nullptr;
        errno = 0;
        v = std::strtoull(s.c_str(), &end, 0);
        if (*end || errno)
            w.fail("not a number: \"" + s + "\"");
    } else
        w.fail("expected a number");
    if (v > max)
        w.fail("number " + std::to_string(v) + " out of range (0 to " + std::to_string(max) + ")");
    return v;
}

template <class T>
T number_as(const json& j, const where& w, std::uint64_t max = static_cast<std::uint64_t>(static_cast<T>(~T{})))
{
    return static_cast<T>(number(j, w, max));
}

template <class T>
void optional_number(const json& obj, const char* key, const where& w, T& out,
                     std::uint64_t max = static_cast<std::uint64_t>(static_cast<T>(~T{})))
{
    if (obj.contains(key))
        out = number_as<T>(obj[key], w.at(key), max);
}

bool boolean(const json& j, const where& w)
{
    if (!j.is_boolean())
        w.fail("expected true or false");
    return j.get<bool>();
}

const std::string& text(const json& j, const where& w)
{
    if (!j.is_string())
        w.fail("expected a string");
    return j.get_ref<const std::string&>();
}

bool hex_byte(const std::string& token, unsigned& out)
{
    if (token.empty() || token.size() > 2)
        return false;
    char* end = nullptr;
    out = static_cast<unsigned>(std::strtoul(token.c_str(), &end, 16));
    return !*end && std::isxdigit(static_cast<unsigned char>(token[0]));
}

// Configuration bytes: whitespace-separated hex bytes; a line may start
// with an offset in lspci form ("40:").
void read_config(const std::string& s, const where& w, std::array<std::uint8_t, 256>& config)
{
    std::istringstream lines(s);
    std::string line;
    unsigned offset = 0;
    while (std::getline(lines, line)) {
        std::istringstream tokens(line);
        std::string token;
        bool first = true;
        while (tokens >> token) {
            unsigned v = 0;
            if (first && token.back() == ':') {
                token.pop_back();
                if (!hex_byte(token, v))
                    w.fail("bad offset \"" + token + ":\"");
                offset = v;
            } else {
                if (!hex_byte(token, v))
                    w.fail("bad hex byte \"" + token + "\"");
                if (offset > 0xFF)
                    w.fail("more than 256 bytes");
                config[offset++] = static_cast<std::uint8_t>(v);
            }
            first = false;
        }
    }
}

std::pair<std::uint8_t, std::uint8_t> read_range(const json& j, const where& w)
{
    const std::string& s = text(j, w);
    const std::size_t dash = s.find('-');
    const auto from = number_as<std::uint8_t>(json(s.substr(0, dash)), w);
    const auto to = dash == std::string::npos ? from : number_as<std::uint8_t>(json(s.substr(dash + 1)), w);
    if (to < from)
        w.fail("empty range \"" + s + "\"");
    return {from, to};
}

// `card_slot` >= 0: a card's function, answering at that device number.
function_node read_function(const json& j, const where& w, int card_slot)
{
    expect_object(j, w, {"bus", "dev", "fn", "config", "bars", "readonly", "behind"});
    function_node f;
    if (card_slot >= 0) {
        if (j.contains("bus"))
            w.at("bus").fail("a card's functions take the extender's bus");
        f.dev = static_cast<std::uint8_t>(card_slot);
        if (j.contains("dev") && number_as<std::uint8_t>(j["dev"], w.at("dev"), 31) != card_slot)
            w.at("dev").fail("a card's functions answer at the extender's slot, device " + std::to_string(card_slot));
    } else {
        optional_number(j, "bus", w, f.bus);
        if (!j.contains("dev"))
            w.fail("missing \"dev\"");
        f.dev = number_as<std::uint8_t>(j["dev"], w.at("dev"), 31);
    }
    optional_number(j, "fn", w, f.fn, 7);
    if (j.contains("config"))
        read_config(text(j["config"], w.at("config")), w.at("config"), f.config);
    if (j.contains("bars")) {
        f.has_bars = true;
        const where wb = w.at("bars");
        for (std::size_t i = 0; i < expect_array(j["bars"], wb).size(); ++i) {
            const auto size = number_as<std::uint32_t>(j["bars"][i], wb.at(i));
            if (size & (size - 1))
                wb.at(i).fail("a size must be 0 or a power of two");
            f.bar_sizes.push_back(size);
        }
    }
    if (j.contains("readonly")) {
        const where wr = w.at("readonly");
        for (std::size_t i = 0; i < expect_array(j["readonly"], wr).size(); ++i)
            f.readonly.push_back(read_range(j["readonly"][i], wr.at(i)));
    }
    if (j.contains("behind")) {
        const where wb = w.at("behind");
        for (std::size_t i = 0; i < expect_array(j["behind"], wb).size(); ++i) {
            function_node child = read_function(j["behind"][i], wb.at(i), -1);
            if (j["behind"][i].contains("bus"))
                wb.at(i).at("bus").fail("functions behind a bridge take the bus routing gives them");
            f.behind.push_back(std::move(child));
        }
    }
    f.settle();
    return f;
}

void read_bios(const json& j, const where& w, pci_bios_config& b)
{
    expect_object(j, w, {"present", "version", "mechanisms", "last_bus", "ah", "edx", "refuse_calls"});
    if (j.contains("present"))
        b.present = boolean(j["present"], w.at("present"));
    if (j.contains("version")) {
        const std::string& v = text(j["version"], w.at("version"));
        const std::size_t dot = v.find('.');
        auto bcd = [&](const std::string& digits, std::size_t most) {
            if (digits.empty() || digits.size() > most ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                w.at("version").fail("expected a version such as \"2.10\"");
            return static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16));
        };
        if (dot == std::string::npos)
            w.at("version").fail("expected a version such as \"2.10\"");
        b.bh = bcd(v.substr(0, dot), 2);
        if (v.size() - dot - 1 != 2)
            w.at("version").fail("expected a version such as \"2.10\": two digits after the point");
        b.bl = bcd(v.substr(dot + 1), 2);
    }
    optional_number(j, "mechanisms", w, b.mechanisms);
    if (j.contains("last_bus") && !j["last_bus"].is_null())
        b.last_bus = number_as<std::uint8_t>(j["last_bus"], w.at("last_bus"));
    optional_number(j, "ah", w, b.ah);
    optional_number(j, "edx", w, b.edx);
    if (j.contains("refuse_calls"))
        b.refuse_calls = boolean(j["refuse_calls"], w.at("refuse_calls"));
}

bios32_config read_bios32(const json& j, const where& w)
{
    expect_object(j, w, {"address", "entry", "revision", "length", "checksum"});
    bios32_config b;
    if (!j.contains("address"))
        w.fail("missing \"address\"");
    b.address = number_as<std::uint32_t>(j["address"], w.at("address"));
    if (b.address < platform::bios_area_start || std::uint64_t{b.address} + 16 > platform::bios_area_end ||
        b.address % 16)
        w.at("address").fail("must be a 16-byte boundary in the BIOS area");
    optional_number(j, "entry", w, b.entry);
    optional_number(j, "revision", w, b.revision);
    optional_number(j, "length", w, b.length);
    if (j.contains("checksum")) {
        const std::string& c = text(j["checksum"], w.at("checksum"));
        if (c != "good" && c != "bad")
            w.at("checksum").fail("expected \"good\" or \"bad\"");
        b.good = c == "good";
    }
    return b;
}

std::uint8_t rail_bit(const std::string& name, const where& w)
{
    for (const rail& r : rails)
        if (name == r.name)
            return r.bit;
    w.fail("unknown rail \"" + name + "\" (+3.3V, +5V, +12V, -12V)");
}

beep read_beep(const json& j, const where& w, bool off)
{
    expect_object(j, w, off ? std::initializer_list<const char*>{"on_ms", "off_ms", "freq"}
                            : std::initializer_list<const char*>{"on_ms", "freq"});
    beep b;
    optional_number(j, "on_ms", w, b.on_ms);
    if (off)
        optional_number(j, "off_ms", w, b.off_ms);
    optional_number(j, "freq", w, b.freq, 15);
    return b;
}

extender read_extender(const json& j, const where& w)
{
    expect_object(j, w, {"bus", "dev", "module_address", "control", "module", "card", "plug", "beeps", "sounding"});
    extender e;
    optional_number(j, "bus", w, e.bus);
    if (!j.contains("dev"))
        w.fail("missing \"dev\"");
    e.dev = number_as<std::uint8_t>(j["dev"], w.at("dev"), 31);
    optional_number(j, "module_address", w, e.module_address, 3);
    optional_number(j, "control", w, e.control);
    if (e.control & ~ctl_value_bits)
        w.at("control").fail("only the value bits 0x55 are kept; apply bits read 0");
    optional_number(j, "module", w, e.module);
    if (j.contains("card")) {
        const where wc = w.at("card");
        const json& c = j["card"];
        expect_object(c, wc, {"present", "functions", "shorts"});
        e.card_present = c.contains("present") ? boolean(c["present"], wc.at("present")) : true;
        if (c.contains("functions")) {
            const where wf = wc.at("functions");
            for (std::size_t i = 0; i < expect_array(c["functions"], wf).size(); ++i)
                e.card.push_back(read_function(c["functions"][i], wf.at(i), e.dev));
        }
        if (c.contains("shorts")) {
            const where ws = wc.at("shorts");
            for (std::size_t i = 0; i < expect_array(c["shorts"], ws).size(); ++i)
                e.shorts |= rail_bit(text(c["shorts"][i], ws.at(i)), ws.at(i));
        }
    }
    if (j.contains("plug")) {
        const where wp = w.at("plug");
        for (std::size_t i = 0; i < expect_array(j["plug"], wp).size(); ++i) {
            const json& p = j["plug"][i];
            expect_object(p, wp.at(i), {"at_ms", "card"});
            plug_event ev;
            optional_number(p, "at_ms", wp.at(i), ev.at_ms);
            const std::string& card = p.contains("card") ? text(p["card"], wp.at(i).at("card")) : "";
            if (card != "in" && card != "out")
                wp.at(i).at("card").fail("expected \"in\" or \"out\"");
            ev.in = card == "in";
            e.plug.push_back(ev);
        }
    }
    if (j.contains("beeps")) {
        const where wb = w.at("beeps");
        for (std::size_t i = 0; i < expect_array(j["beeps"], wb).size(); ++i)
            e.beeps.push_back(read_beep(j["beeps"][i], wb.at(i), true));
    }
    if (j.contains("sounding") && !j["sounding"].is_null())
        e.sounding = read_beep(j["sounding"], w.at("sounding"), false);
    return e;
}

key_event read_key(const json& j, const where& w)
{
    expect_object(j, w, {"at_ms", "key", "read"});
    key_event k;
    optional_number(j, "at_ms", w, k.at_ms);
    if (!j.contains("key"))
        w.fail("missing \"key\"");
    k.key = text(j["key"], w.at("key"));
    k.codes = key_codes(k.key);
    if (k.codes.empty())
        w.at("key").fail("unknown key \"" + k.key + "\"");
    optional_number(j, "read", w, k.read, k.codes.size());
    return k;
}

fault read_fault(const json& j, const where& w)
{
    expect_object(j, w, {"op", "width", "bus", "dev", "fn", "offset", "status", "carry", "value", "tag", "nth", "times"});
    fault f;
    f.source = j;
    const std::string& op = j.contains("op") ? text(j["op"], w.at("op")) : "";
    if (op == "read")
        f.op = fault::op_kind::read;
    else if (op == "write")
        f.op = fault::op_kind::write;
    else if (op == "find")
        f.op = fault::op_kind::find;
    else if (op == "alloc")
        f.op = fault::op_kind::alloc;
    else
        w.at("op").fail("expected \"read\", \"write\", \"find\" or \"alloc\"");
    auto opt = [&](const char* key, std::optional<int>& out, std::uint64_t max) {
        if (j.contains(key))
            out = static_cast<int>(number(j[key], w.at(key), max));
    };
    opt("width", f.width, 4);
    if (f.width && *f.width != 1 && *f.width != 2 && *f.width != 4)
        w.at("width").fail("expected 1, 2 or 4");
    opt("bus", f.bus, 255);
    opt("dev", f.dev, 31);
    opt("fn", f.fn, 7);
    opt("offset", f.offset, 255);
    if (j.contains("tag")) {
        f.tag = text(j["tag"], w.at("tag"));
        bool known = false;
        std::string names;
        for (const char* t : platform::alloc_tags) {
            known = known || *f.tag == t;
            names += (names.empty() ? "" : ", ") + std::string(t);
        }
        if (!known)
            w.at("tag").fail("unknown allocation tag \"" + *f.tag + "\" (" + names + ")");
    }
    optional_number(j, "status", w, f.status);
    if (j.contains("value"))
        f.value = number_as<std::uint32_t>(j["value"], w.at("value"));
    if (f.value && f.op != fault::op_kind::read)
        w.at("value").fail("only a read fault can give a value");
    if (f.value && (j.contains("status") || j.contains("carry")))
        w.at("value").fail("a fault that gives a value succeeds: no \"status\" or \"carry\" with it");
    // A fault with a status or nothing else sets carry unless told otherwise.
    f.carry = j.contains("carry") ? boolean(j["carry"], w.at("carry")) : !f.value;
    if (j.contains("nth"))
        f.nth = number(j["nth"], w.at("nth"), UINT64_MAX);
    if (f.nth == 0)
        w.at("nth").fail("counts from 1");
    if (j.contains("times"))
        f.times = number(j["times"], w.at("times"), UINT64_MAX);
    return f;
}

// --- Writing -------------------------------------------------------------

std::string hex(std::uint32_t v, int digits)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%0*X", digits, v);
    return s;
}

std::string config_text(const std::array<std::uint8_t, 256>& config)
{
    std::string out;
    char line[64];
    for (int row = 0; row < 256; row += 16) {
        int n = std::snprintf(line, sizeof line, "%02x:", row);
        for (int k = 0; k < 16; ++k)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %02x",
                               config[static_cast<std::size_t>(row + k)]);
        out += line;
        if (row != 240)
            out += '\n';
    }
    return out;
}

json write_function(const function_node& f, bool root, bool card)
{
    json j = json::object();
    if (root)
        j["bus"] = f.bus;
    if (!card)
        j["dev"] = f.dev;
    j["fn"] = f.fn;
    j["config"] = config_text(f.config);
    if (f.has_bars)
        j["bars"] = f.bar_sizes;
    if (!f.readonly.empty()) {
        json r = json::array();
        for (const auto& [from, to] : f.readonly)
            r.push_back(from == to ? hex(from, 2) : hex(from, 2) + "-" + hex(to, 2));
        j["readonly"] = r;
    }
    if (!f.behind.empty()) {
        json b = json::array();
        for (const function_node& c : f.behind)
            b.push_back(write_function(c, false, false));
        j["behind"] = b;
    }
    return j;
}

json write_beep(const beep& b, bool off)
{
    json j = {{"on_ms", b.on_ms}};
    if (off)
        j["off_ms"] = b.off_ms;
    j["freq"] = b.freq;
    return j;
}

json write_extender(const extender& e)
{
    json j = {{"bus", e.bus},
              {"dev", e.dev},
              {"module_address", e.module_address},
              {"control", hex(e.control, 2)},
              {"module", hex(e.module, 2)}};
    json functions = json::array();
    for (const function_node& f : e.card)
        functions.push_back(write_function(f, false, true));
    json shorts = json::array();
    for (const rail& r : rails)
        if (e.shorts & r.bit)
            shorts.push_back(r.name);
    j["card"] = {{"present", e.card_present}, {"functions", functions}, {"shorts", shorts}};
    json plug = json::array();
    for (const plug_event& p : e.plug)
        plug.push_back({{"at_ms", p.at_ms}, {"card", p.in ? "in" : "out"}});
    j["plug"] = plug;
    json beeps = json::array();
    for (const beep& b : e.beeps)
        beeps.push_back(write_beep(b, true));
    j["beeps"] = beeps;
    if (e.sounding)
        j["sounding"] = write_beep(*e.sounding, false);
    return j;
}

}  // namespace

void read_station(station_impl& s, const json& doc, const std::string& base_dir)
{
    const where top;
    expect_object(doc, top,
                  {"comment", "clock_ms", "clock_limit_ms", "pci_bios", "bios32", "lspci", "root", "extenders", "keys",
                   "faults"});
    if (doc.contains("comment"))
        s.comment = doc["comment"];
    optional_number(doc, "clock_ms", top, s.clock);
    if (doc.contains("clock_limit_ms"))
        s.clock_limit = number_as<std::uint32_t>(doc["clock_limit_ms"], top.at("clock_limit_ms"));
    if (s.clock > s.limit())
        top.at("clock_ms").fail("past the clock limit of " + std::to_string(s.limit()) + " ms");
    if (doc.contains("pci_bios"))
        read_bios(doc["pci_bios"], top.at("pci_bios"), s.bios);
    if (doc.contains("bios32") && !doc["bios32"].is_null())
        s.bios32 = read_bios32(doc["bios32"], top.at("bios32"));
    if (doc.contains("root")) {
        const where w = top.at("root");
        for (std::size_t i = 0; i < expect_array(doc["root"], w).size(); ++i)
            s.root.push_back(read_function(doc["root"][i], w.at(i), -1));
    }
    if (doc.contains("lspci")) {
        fs::path dump = text(doc["lspci"], top.at("lspci"));
        if (dump.is_relative())
            dump = fs::path(base_dir) / dump;
        place_imported(read_lspci_dump(dump.string()), s.root);
    }
    if (doc.contains("extenders")) {
        const where w = top.at("extenders");
        for (std::size_t i = 0; i < expect_array(doc["extenders"], w).size(); ++i) {
            extender e = read_extender(doc["extenders"][i], w.at(i));
            for (const extender& other : s.extenders)
                if (other.bus == e.bus && other.dev == e.dev)
                    w.at(i).fail("two extenders at one slot");
            s.extenders.push_back(std::move(e));
        }
    }
    if (doc.contains("keys")) {
        const where w = top.at("keys");
        for (std::size_t i = 0; i < expect_array(doc["keys"], w).size(); ++i)
            s.keys.push_back(read_key(doc["keys"][i], w.at(i)));
    }
    s.sort_keys();
    if (doc.contains("faults")) {
        const where w = top.at("faults");
        for (std::size_t i = 0; i < expect_array(doc["faults"], w).size(); ++i)
            s.faults.push_back(read_fault(doc["faults"][i], w.at(i)));
    }
}

json write_station(const station_impl& s)
{
    json doc = json::object();
    if (s.comment)
        doc["comment"] = *s.comment;
    doc["clock_ms"] = s.clock;
    if (s.clock_limit)
        doc["clock_limit_ms"] = *s.clock_limit;
    char version[8];
    std::snprintf(version, sizeof version, "%x.%02x", s.bios.bh, s.bios.bl);
    doc["pci_bios"] = {{"present", s.bios.present},
                       {"version", version},
                       {"mechanisms", hex(s.bios.mechanisms, 2)},
                       {"last_bus", s.bios.last_bus ? json(*s.bios.last_bus) : json(nullptr)},
                       {"ah", s.bios.ah},
                       {"edx", hex(s.bios.edx, 8)},
                       {"refuse_calls", s.bios.refuse_calls}};
    if (s.bios32)
        doc["bios32"] = {{"address", hex(s.bios32->address, 5)},
                         {"entry", hex(s.bios32->entry, 5)},
                         {"revision", s.bios32->revision},
                         {"length", s.bios32->length},
                         {"checksum", s.bios32->good ? "good" : "bad"}};
    json root = json::array();
    for (const function_node& f : s.root)
        root.push_back(write_function(f, true, false));
    doc["root"] = root;
    json extenders = json::array();
    for (const extender& e : s.extenders)
        extenders.push_back(write_extender(e));
    doc["extenders"] = extenders;
    json keys = json::array();
    for (const key_event& k : s.keys) {
        json j = {{"at_ms", k.at_ms}, {"key", k.key}};
        if (k.read)
            j["read"] = k.read;
        keys.push_back(j);
    }
    doc["keys"] = keys;
    json faults = json::array();
    for (const fault& f : s.faults)
        faults.push_back(f.source);
    doc["faults"] = faults;
    return doc;
}

bool save_station(const station_impl& s, const std::string& path, std::string& error)
{
    const std::string tmp = path + ".tmp";
    const std::string body = write_station(s).dump(2) + "\n";
    int failure = 0;  // errno of the first step that failed
    const auto step = [&](bool done) {
        if (!done && !failure)
            failure = errno ? errno : EIO;
        return done;
    };
    errno = 0;
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = step(f != nullptr);
    if (ok) {
        ok = step(std::fwrite(body.data(), 1, body.size(), f) == body.size());
        ok = step(std::fflush(f) == 0) && ok;
        ok = step(fsync(fileno(f)) == 0) && ok;
        ok = step(std::fclose(f) == 0) && ok;
    }
    if (ok && step(std::rename(tmp.c_str(), path.c_str()) == 0))
        return true;
    error = path + ": cannot write the station back: " + std::strerror(failure);
    if (f)
        std::remove(tmp.c_str());
    return false;
}

// --- The station as a backend ---------------------------------------------

station::station(std::unique_ptr<station_impl> impl) : impl_(std::move(impl)) {}
station::~station()
{
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

void station::hold_lock(int fd) { lock_fd_ = fd; }

std::unique_ptr<station> station::parse(const std::string& text, const std::string& name,
                                        const std::string& base_dir, std::string& error)
{
    auto impl = std::make_unique<station_impl>();
    impl->name = name;
    try {
        read_station(*impl, json::parse(text), base_dir);
    } catch (const json::parse_error& e) {
        error = name + ": not a JSON document: " + e.what();
        return nullptr;
    } catch (const load_error& e) {
        error = name + ": " + e.what();
        return nullptr;
    }
    return std::unique_ptr<station>(new station(std::move(impl)));
}

std::unique_ptr<station> station::load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open station file: " + std::strerror(errno);
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot read station file";
        return nullptr;
    }
    const fs::path parent = fs::path(path).parent_path();
    std::unique_ptr<station> s = parse(text.str(), path, parent.empty() ? "." : parent.string(), error);
    if (s)
        s->impl_->path = path;
    return s;
}

json station::to_json() const { return write_station(*impl_); }
bool station::save(const std::string& path, std::string& error) const { return save_station(*impl_, path, error); }
std::uint32_t station::clock_ms() const { return impl_->clock; }

std::unique_ptr<platform::backend> open_station(const std::string& path, std::string& error)
{
    // A station that does not exist gets no lock file: the load says why.
    if (::access(path.c_str(), F_OK) != 0)
        return station::load(path, error);
    const int lock = lock_station(path, error);
    if (lock < 0)
        return nullptr;
    std::unique_ptr<station> s = station::load(path, error);
    if (!s) {
        ::close(lock);
        return nullptr;
    }
    s->hold_lock(lock);
    return s;
}

platform::cfg_value station::config_read(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where)
{
    return impl_->config_read(width, bus, devfn, where);
}

platform::access station::config_write(int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where,
                                       std::uint32_t value)
{
    return impl_->config_write(width, bus, devfn, where, value);
}

std::vector<platform::pci_address> station::functions()
{
    std::vector<platform::pci_address> all;
    for (const station_impl::answer& a : impl_->answering())
        all.push_back(platform::address_of(a.bus, a.devfn));
    return all;
}

platform::bios_identity station::identity()
{
    const pci_bios_config& b = impl_->bios;
    return {b.ah, b.edx, b.mechanisms, b.bh, b.bl, b.last_bus};
}

// The checks run in this order: `refuse_calls`, then the faults.  A refused
// call leaves the register image as the call filled it.

std::optional<platform::bios_read> station::intercept_read(int width, std::uint8_t bus, std::uint8_t devfn,
                                                           std::uint8_t where)
{
    station_impl& s = *impl_;
    if (s.bios.refuse_calls)
        return platform::bios_read{platform::refused_ah, false, 0};
    if (const fault* f = s.fire(fault::op_kind::read, width, bus, devfn, where, nullptr)) {
        if (f->value)
            return platform::bios_read{0, false, *f->value & platform::width_mask(width)};
        return platform::bios_read{f->status, f->carry, 0};
    }
    return std::nullopt;
}

std::optional<platform::bios_status> station::intercept_write(int width, std::uint8_t bus, std::uint8_t devfn,
                                                              std::uint8_t where, std::uint32_t)
{
    station_impl& s = *impl_;
    if (s.bios.refuse_calls)
        return platform::bios_status{platform::refused_ah, false};
    if (const fault* f = s.fire(fault::op_kind::write, width, bus, devfn, where, nullptr))
        return platform::bios_status{f->status, f->carry};
    return std::nullopt;
}

namespace {
std::optional<platform::bios_find> find_fault(station_impl& s)
{
    if (s.bios.refuse_calls)
        return platform::bios_find{platform::refused_ah, false, 0, 0};
    if (const fault* f = s.fire(fault::op_kind::find, 0, 0, 0, 0, nullptr))
        return platform::bios_find{f->status, f->carry, 0, 0};
    return std::nullopt;
}
}  // namespace

std::optional<platform::bios_find> station::intercept_find_device(std::uint16_t vendor, std::uint16_t, std::uint16_t)
{
    // Faults leave a find for vendor 0xFFFF to the BIOS's own refusal.
    if (vendor == 0xFFFF && !impl_->bios.refuse_calls)
        return std::nullopt;
    return find_fault(*impl_);
}

std::optional<platform::bios_find> station::intercept_find_class(std::uint32_t, std::uint16_t)
{
    return find_fault(*impl_);
}

std::optional<platform::bios_present> station::intercept_present()
{
    const pci_bios_config& b = impl_->bios;
    if (b.refuse_calls)
        return platform::bios_present{false, platform::refused_ah, 0, 0x01, 0, 0, 0};
    if (!b.present)
        return platform::bios_present{true, platform::func_not_supported, 0, 0x01, 0, 0, 0};
    return std::nullopt;
}

std::uint8_t station::bios_area_byte(std::uint32_t phys) { return impl_->bios_byte(phys); }

void station::wait_ms(std::uint32_t ms) { impl_->advance_to(std::uint64_t{impl_->clock} + ms); }

bool station::key_hit()
{
    const key_event* k = impl_->next_key();
    return k && k->at_ms <= impl_->clock;
}

int station::key_read()
{
    station_impl& s = *impl_;
    const key_event* next = s.next_key();
    if (!next) {
        s.advance_to(std::uint64_t{s.limit()} + 1);  // waits for ever: ends at the clock limit
        return 0;
    }
    if (next->at_ms > s.clock)
        s.advance_to(next->at_ms);
    auto& k = const_cast<key_event&>(*next);
    return k.codes[static_cast<std::size_t>(k.read++)];
}

bool station::alloc_allowed(const char* tag)
{
    return impl_->fire(fault::op_kind::alloc, 0, 0, 0, 0, tag) == nullptr;
}

bool station::finish(std::string& error)
{
    if (impl_->path.empty())
        return true;
    return save_station(*impl_, impl_->path, error);
}

}  // namespace sim

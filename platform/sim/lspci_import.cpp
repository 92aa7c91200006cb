// Import of functions from an lspci -x / -xxx / -xxxx dump.
//
// Device lines are "BB:DD.F ..." or "DDDD:BB:DD.F ..."; hex lines "NN: xx xx
// ..." (or "NNN: ..." past the first 256 bytes) fill the current device; an
// empty line ends it; every other line (verbose output, wrapped mail text)
// is skipped.  Only domain 0000 is kept, and only the first 256 bytes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "json_text.h"
#include "regular_file.h"
#include "shown_text.h"
#include "station_impl.h"

namespace sim {

namespace {

using jtext::hex_digit;

// Matches `pattern` at the start of `line`: '#' is a hex digit, '7' a
// function number (0-7), other characters stand for themselves.  The
// pattern must be followed by a blank or the end of the line.
bool shaped(const std::string& line, const char* pattern)
{
    std::size_t i = 0;
    for (; pattern[i]; ++i) {
        if (i >= line.size())
            return false;
        const char c = line[i];
        if (pattern[i] == '#' ? hex_digit(c) < 0 : pattern[i] == '7' ? (c < '0' || c > '7') : c != pattern[i])
            return false;
    }
    return i == line.size() || line[i] == ' ' || line[i] == '\t';
}

unsigned hex_at(const std::string& s, std::size_t from, std::size_t count)
{
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i)
        v = v << 4 | static_cast<unsigned>(hex_digit(s[from + i]));
    return v;
}

struct dumped {
    function_node node;
    bool keep = false;  // domain 0000
};

// Reads the blank-separated "xx" bytes after the offset of a hex line into
// `config`.  Returns "" or the first token that is not a hex byte.
std::string read_hex_line(const std::string& line, std::size_t offset_digits, function_node& f)
{
    unsigned at = hex_at(line, 0, offset_digits);
    std::size_t i = offset_digits + 1;  // past ':'
    for (;;) {
        i = line.find_first_not_of(" \t", i);
        if (i == std::string::npos)
            return {};
        const std::size_t end = std::min(line.find_first_of(" \t", i), line.size());
        if (end - i != 2 || hex_digit(line[i]) < 0 || hex_digit(line[i + 1]) < 0)
            return line.substr(i, end - i);
        if (at < f.config.size())
            f.config[at] = static_cast<std::uint8_t>(hex_at(line, i, 2));
        ++at;
        i = end;
    }
}

// Lines of a dump read in chunks; a line longer than any dump has is
// refused rather than held.
class dump_lines {
public:
    static constexpr std::size_t max_line = 4096;

    dump_lines(fileio::unique_fd fd, const std::string& path) : fd_(std::move(fd)), path_(path) {}
    dump_lines(const dump_lines&) = delete;
    dump_lines& operator=(const dump_lines&) = delete;

    // The number of the line `next` gave last, from 1.
    std::size_t number() const { return number_; }

    // The next line without its line end; false at the end of the file.
    bool next(std::string& line)
    {
        line.clear();
        for (;;) {
            const auto nl = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(at_), buf_.end(), '\n');
            line.append(buf_, at_, static_cast<std::size_t>(nl - buf_.begin()) - at_);
            if (line.size() > max_line)
                throw load_error(text::shown(path_) + ": line " + std::to_string(number_ + 1) + " is longer than " +
                                 std::to_string(max_line) + " characters: not an lspci dump");
            if (nl != buf_.end()) {
                at_ = static_cast<std::size_t>(nl - buf_.begin()) + 1;
                ++number_;
                return true;
            }
            buf_.resize(65536);
            at_ = 0;
            ssize_t n;
            do
                n = ::read(fd_.get(), buf_.data(), buf_.size());
            while (n < 0 && errno == EINTR);
            if (n < 0)
                throw load_error(text::shown(path_) + ": cannot read lspci dump: " + std::strerror(errno));
            buf_.resize(static_cast<std::size_t>(n));
            if (n == 0) {
                ++number_;
                return !line.empty();
            }
        }
    }

private:
    fileio::unique_fd fd_;
    const std::string& path_;
    std::string buf_;
    std::size_t at_ = 0;
    std::size_t number_ = 0;
};

}  // namespace

std::vector<function_node> read_lspci_dump(const std::string& path)
{
    fileio::opened_fd file = open_regular(path);
    if (!file)
        throw load_error(text::shown(path) + ": cannot open lspci dump: " + file.error);
    dump_lines in(std::move(file.fd), path);
    std::vector<dumped> found;
    dumped* current = nullptr;
    std::string line;
    while (in.next(line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            current = nullptr;
            continue;
        }
        std::size_t at = 0;
        bool device = false;
        bool domain0 = true;
        if (shaped(line, "##:##.7")) {
            device = true;
        } else if (shaped(line, "####:##:##.7")) {
            device = true;
            domain0 = hex_at(line, 0, 4) == 0;
            at = 5;
        }
        if (device) {
            dumped d;
            d.keep = domain0;
            d.node.bus = static_cast<std::uint8_t>(hex_at(line, at, 2));
            d.node.dev = static_cast<std::uint8_t>(hex_at(line, at + 3, 2));
            d.node.fn = static_cast<std::uint8_t>(line[at + 6] - '0');
            if (d.node.dev > 31)
                throw load_error(text::shown(path) + ": device number above 1f: \"" + text::shown(line) + "\"");
            found.push_back(d);
            current = &found.back();
            continue;
        }
        if (!current)
            continue;
        std::size_t digits = 0;
        if (line.size() >= 4 && shaped(line.substr(0, 3), "##:") && line[3] == ' ')
            digits = 2;
        else if (line.size() >= 5 && shaped(line.substr(0, 4), "###:") && line[4] == ' ')
            digits = 3;
        if (digits == 0)
            continue;
        // A hex line read only in part would leave the rest of the function 0.
        if (const std::string bad = read_hex_line(line, digits, current->node); !bad.empty())
            throw load_error(path + ": line " + std::to_string(in.number()) + ": bad hex byte \"" + jtext::shown(bad) +
                             "\"");
    }
    std::vector<function_node> out;
    for (dumped& d : found) {
        if (!d.keep)
            continue;
        d.node.settle();
        out.push_back(std::move(d.node));
    }
    if (out.empty())
        throw load_error(text::shown(path) + ": no functions of domain 0000 in this lspci dump");
    return out;
}

void place_imported(std::vector<function_node> imported, std::vector<function_node>& root)
{
    // A function on bus N belongs behind the first bridge (in dump order)
    // whose secondary bus is N and which forwards it (secondary above the
    // bridge's own bus).
    std::array<std::vector<std::size_t>, 256> to_bus;
    for (std::size_t p = 0; p < imported.size(); ++p) {
        const function_node& b = imported[p];
        if (forwards(b, b.bus, b.secondary()))
            to_bus[b.secondary()].push_back(p);
    }
    std::vector<std::vector<std::size_t>> children(imported.size());
    std::vector<bool> placed(imported.size());
    for (std::size_t i = 0; i < imported.size(); ++i)
        for (const std::size_t p : to_bus[imported[i].bus])
            if (p != i) {
                children[p].push_back(i);
                placed[i] = true;
                break;
            }

    // Bus numbers rise from a bridge to what it forwards, so this ends.
    std::function<function_node(std::size_t)> build = [&](std::size_t i) {
        function_node f = std::move(imported[i]);
        for (const std::size_t c : children[i])
            f.behind.push_back(build(c));
        return f;
    };
    // A bridge already in the station that routes to `bus`, searched with
    // the bus each function sits on.
    std::function<function_node*(std::vector<function_node>&, int, int)> host_bridge =
        [&](std::vector<function_node>& list, int on, int bus) -> function_node* {
        for (function_node& f : list) {
            const int own = on < 0 ? f.bus : on;
            if (f.secondary() == bus && forwards(f, own, bus))
                return &f;
            if (forwards(f, own, bus))
                if (function_node* b = host_bridge(f.behind, f.secondary(), bus))
                    return b;
        }
        return nullptr;
    };

    std::vector<function_node> front;
    for (std::size_t i = 0; i < imported.size(); ++i) {
        if (placed[i])
            continue;
        function_node f = build(i);
        if (function_node* b = host_bridge(root, -1, f.bus))
            b->behind.push_back(std::move(f));
        else
            front.push_back(std::move(f));
    }
    root.insert(root.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

}  // namespace sim

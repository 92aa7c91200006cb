#include "json_text.h"

#include "shown_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>

namespace sim::jtext {

namespace {

bool blank_char(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }


// Four hex digits at p (checked beforehand).
unsigned hex4(const char* p)
{
    unsigned v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 4 | static_cast<unsigned>(hex_digit(p[i]));
    return v;
}

void put_utf8(std::string& out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void decode(std::string_view body, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') {
            out += body[i];
            continue;
        }
        const char e = body[++i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned cp = hex4(body.data() + i + 1);
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(body.data() + i + 3) - 0xDC00);
                i += 6;
            }
            put_utf8(out, cp);
            break;
        }
        default: out += e; break;  // " \ /
        }
    }
}

namespace {

// The strict checker.
class checker {
public:
    explicit checker(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    platform::result<> run()
    {
        if (value() && finish())
            return {};
        return platform::failure{error_};
    }

private:
    struct frame {
        bool array;
        std::size_t index = 0;
        std::string_view key;                // the member being read
        std::size_t first_key = 0;           // its keys in `keys_` from here
        std::unique_ptr<std::unordered_set<std::string_view>> many;  // all keys, once there are many
    };

    const char* begin_;
    const char* p_;
    const char* end_;
    std::vector<frame> stack_;
    std::vector<std::string_view> keys_;  // keys of the open objects
    std::deque<std::string> decoded_;     // keys that held escapes
    std::string error_;

    void blank()
    {
        while (p_ < end_ && blank_char(*p_))
            ++p_;
    }

    std::string path() const
    {
        std::string out;
        for (const frame& f : stack_) {
            if (f.array) {
                out += '[';
                out += std::to_string(f.index);
                out += ']';
            } else if (!f.key.empty() || &f != &stack_.back()) {
                if (!out.empty())
                    out += '.';
                out += f.key;
            }
        }
        return out.empty() ? "top level" : out;
    }

    bool syntax(const std::string& what)
    {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < p_; ++q)
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        error_ = "not a JSON document: line " + std::to_string(line) + ", column " +
                 std::to_string(p_ - line_start + 1) + ": " + what;
        return false;
    }

    bool semantic(const std::string& what)
    {
        error_ = path() + ": " + what;
        return false;
    }

    // One value and all it holds.
    bool value()
    {
        for (;;) {
            blank();
            if (p_ == end_)
                return syntax("unexpected end of the text; expected a value");
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (static_cast<int>(stack_.size()) >= max_depth)
                    return syntax("nested deeper than " + std::to_string(max_depth) + " levels");
                ++p_;
                stack_.push_back(frame{c == '[', 0, {}, keys_.size(), nullptr});
                blank();
                if (p_ < end_ && *p_ == (c == '[' ? ']' : '}')) {
                    ++p_;
                    close();
                } else if (c == '{') {
                    if (!key())
                        return false;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                std::string_view body;
                if (!string(body))
                    return false;
            } else if (c == '-' || digit(c)) {
                if (!number())
                    return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return syntax(c == '\0' ? "a NUL byte; expected a value" : "expected a value");
            }
            // A value is done: go on in the containers around it.
            for (;;) {
                if (stack_.empty())
                    return true;
                blank();
                frame& f = stack_.back();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    if (f.array) {
                        ++f.index;
                    } else {
                        blank();
                        if (!key())
                            return false;
                    }
                    break;
                }
                if (p_ < end_ && *p_ == (f.array ? ']' : '}')) {
                    ++p_;
                    close();
                    continue;
                }
                return syntax(p_ == end_ ? std::string("unexpected end of the text")
                                         : f.array ? "expected ',' or ']'" : "expected ',' or '}'");
            }
        }
    }

    void close()
    {
        keys_.resize(stack_.back().first_key);
        stack_.pop_back();
    }

    bool literal(const char* word)
    {
        const std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // A member's key and its colon; refuses a key the object already has.
    bool key()
    {
        if (p_ == end_ || *p_ != '"')
            return syntax(p_ == end_ ? "unexpected end of the text" : "expected a key in quotes");
        std::string_view body;
        if (!string(body))
            return false;
        std::string_view k = body;
        if (body.find('\\') != std::string_view::npos) {
            decoded_.emplace_back();
            decode(body, decoded_.back());
            k = decoded_.back();
        }
        frame& f = stack_.back();
        f.key = k;
        bool seen = false;
        if (f.many) {
            seen = !f.many->insert(k).second;
        } else {
            for (std::size_t i = f.first_key; i < keys_.size() && !seen; ++i)
                seen = keys_[i] == k;
            keys_.push_back(k);
            if (keys_.size() - f.first_key > 16) {
                f.many = std::make_unique<std::unordered_set<std::string_view>>(keys_.begin() + static_cast<std::ptrdiff_t>(f.first_key), keys_.end());
                keys_.resize(f.first_key);
            }
        }
        if (seen) {
            f.key = {};
            return semantic("duplicate key \"" + shown(k) + "\"");
        }
        blank();
        if (p_ == end_ || *p_ != ':')
            return syntax(p_ == end_ ? "unexpected end of the text" : "expected ':' after the key");
        ++p_;
        return true;
    }

    bool string(std::string_view& body)
    {
        const char* start = ++p_;
        for (;;) {
            // Plain characters first, eight at a time.
            while (end_ - p_ >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p_, 8);
                const std::uint64_t high = w & 0x8080808080808080ull;
                const std::uint64_t low = (w - 0x2020202020202020ull) & ~w & 0x8080808080808080ull;
                const std::uint64_t x = w ^ 0x2222222222222222ull;
                const std::uint64_t quote = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
                const std::uint64_t y = w ^ 0x5C5C5C5C5C5C5C5Cull;
                const std::uint64_t slash = (y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull;
                if (high | low | quote | slash)
                    break;
                p_ += 8;
            }
            if (p_ == end_)
                return syntax("unexpected end of the text in a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                body = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c < 0x20)
                return syntax(c == 0 ? std::string("a NUL byte in a string (write it as \\u0000)")
                                     : "a control character in a string (write it as an escape)");
            if (c == '\\') {
                if (!escape())
                    return false;
            } else if (c >= 0x80) {
                if (!utf8())
                    return false;
            } else {
                ++p_;
            }
        }
    }

    bool escape()
    {
        ++p_;
        if (p_ == end_)
            return syntax("unexpected end of the text in a string");
        const char e = *p_;
        if (std::strchr("\"\\/bfnrt", e) && e) {
            ++p_;
            return true;
        }
        if (e != 'u')
            return syntax("bad escape in a string");
        const auto unit = [&](unsigned& v) {
            if (end_ - p_ < 5 || hex_digit(p_[1]) < 0 || hex_digit(p_[2]) < 0 || hex_digit(p_[3]) < 0 ||
                hex_digit(p_[4]) < 0)
                return false;
            v = hex4(p_ + 1);
            p_ += 5;
            return true;
        };
        unsigned v = 0;
        if (!unit(v))
            return syntax("\\u must be followed by four hex digits");
        if (v >= 0xDC00 && v <= 0xDFFF)
            return syntax("a low surrogate \\u" + std::string(p_ - 4, 4) + " without a high one before it");
        if (v >= 0xD800 && v <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u' || (++p_, !unit(low)) || low < 0xDC00 || low > 0xDFFF)
                return syntax("a high surrogate must be followed by a low one (\\uDC00 to \\uDFFF)");
        }
        return true;
    }

    bool utf8()
    {
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (u[0] >= 0xC2 && u[0] <= 0xDF)
            n = 1;
        else if (u[0] >= 0xE0 && u[0] <= 0xEF) {
            n = 2;
            if (u[0] == 0xE0)
                lo = 0xA0;
            if (u[0] == 0xED)
                hi = 0x9F;
        } else if (u[0] >= 0xF0 && u[0] <= 0xF4) {
            n = 3;
            if (u[0] == 0xF0)
                lo = 0x90;
            if (u[0] == 0xF4)
                hi = 0x8F;
        } else {
            return syntax("invalid UTF-8 in a string");
        }
        if (left <= n || u[1] < lo || u[1] > hi)
            return syntax("invalid UTF-8 in a string");
        for (std::size_t i = 2; i <= n; ++i)
            if (u[i] < 0x80 || u[i] > 0xBF)
                return syntax("invalid UTF-8 in a string");
        p_ += n + 1;
        return true;
    }

    bool number()
    {
        const char* start = p_;
        if (*p_ == '-')
            ++p_;
        if (p_ == end_ || !digit(*p_))
            return syntax("expected a digit");
        if (*p_ == '0')
            ++p_;
        else
            while (p_ < end_ && digit(*p_))
                ++p_;
        bool whole = true;
        if (p_ < end_ && *p_ == '.') {
            whole = false;
            ++p_;
            if (p_ == end_ || !digit(*p_))
                return syntax("expected a digit after the decimal point");
            while (p_ < end_ && digit(*p_))
                ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !digit(*p_))
                return syntax("expected a digit in the exponent");
            while (p_ < end_ && digit(*p_))
                ++p_;
        }
        // Numbers that do not fit 64 bits are read as doubles: these must
        // be finite.
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (!whole || text.size() > 18) {
            const std::string copy(text);
            if (!std::isfinite(std::strtod(copy.c_str(), nullptr)))
                return semantic("number " + shown(text) + " out of range");
        }
        return true;
    }

    bool finish()
    {
        blank();
        if (p_ != end_)
            return syntax(*p_ == '\0' ? "a NUL byte after the document" : "more text after the document");
        return true;
    }
};

}  // namespace

platform::result<> check(std::string_view text) { return checker(text).run(); }

std::string shown(std::string_view s) { return text::shown(s); }

// --- cursor ---------------------------------------------------------------

void cursor::blank()
{
    while (p_ < end_ && blank_char(*p_))
        ++p_;
}

cursor::kind cursor::next()
{
    blank();
    switch (*p_) {
    case '{': return kind::object;
    case '[': return kind::array;
    case '"': return kind::string;
    case 't':
    case 'f': return kind::boolean;
    case 'n': return kind::null;
    default: return kind::number;
    }
}

cursor::number_token cursor::number()
{
    blank();
    number_token t;
    const char* start = p_;
    if (*p_ == '-') {
        t.negative = true;
        ++p_;
    }
    while (p_ < end_ && digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (t.value > (UINT64_MAX - d) / 10)
            t.overflow = true;
        t.value = t.value * 10 + d;
        ++p_;
    }
    t.integer = true;
    while (p_ < end_ && (digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-')) {
        t.integer = false;
        ++p_;
    }
    t.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return t;
}

bool cursor::boolean()
{
    blank();
    const bool v = *p_ == 't';
    p_ += v ? 4 : 5;
    return v;
}

void cursor::null()
{
    blank();
    p_ += 4;
}

std::string_view cursor::raw_string(bool& escaped)
{
    blank();
    const char* start = ++p_;
    escaped = false;
    for (;;) {
        const char* q = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
        // A quote after an odd run of backslashes is escaped.
        std::size_t slashes = 0;
        for (const char* b = q; b > start && b[-1] == '\\'; --b)
            ++slashes;
        escaped = escaped || slashes || std::memchr(p_, '\\', static_cast<std::size_t>(q - p_)) != nullptr;
        p_ = q + 1;
        if (slashes % 2 == 0)
            return std::string_view(start, static_cast<std::size_t>(q - start));
    }
}

std::string_view cursor::string(std::string& scratch)
{
    bool escaped = false;
    const std::string_view body = raw_string(escaped);
    if (!escaped)
        return body;
    decode(body, scratch);
    return scratch;
}

std::string_view cursor::skip()
{
    blank();
    const char* start = p_;
    int depth = 0;
    std::string scratch;
    do {
        blank();
        switch (*p_) {
        case '{':
        case '[': ++depth, ++p_; break;
        case '}':
        case ']': --depth, ++p_; break;
        case ',':
        case ':': ++p_; break;
        case '"': string(scratch); break;
        case 't':
        case 'f': boolean(); break;
        case 'n': null(); break;
        default: number(); break;
        }
    } while (depth > 0);
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

void cursor::enter_object()
{
    blank();
    ++p_;
}

bool cursor::more(char close)
{
    blank();
    if (*p_ == ',')
        ++p_;
    blank();
    if (*p_ == close) {
        ++p_;
        return false;
    }
    return true;
}

bool cursor::member(std::string_view& key, std::string& scratch)
{
    if (!more('}'))
        return false;
    key = string(scratch);
    blank();
    ++p_;  // ':'
    return true;
}

void cursor::enter_array()
{
    blank();
    ++p_;
}

bool cursor::item() { return more(']'); }

// --- writer ---------------------------------------------------------------

void writer::indent() { out_.append(2 * has_items_.size(), ' '); }

void writer::open(char bracket)
{
    out_ += bracket;
    has_items_.push_back(false);
}

void writer::close(char bracket)
{
    const bool any = has_items_.back();
    has_items_.pop_back();
    if (any) {
        out_ += '\n';
        indent();
    }
    out_ += bracket;
}

void writer::begin_object() { open('{'); }
void writer::end_object() { close('}'); }
void writer::begin_array() { open('['); }
void writer::end_array() { close(']'); }

void writer::item()
{
    out_ += has_items_.back() ? ",\n" : "\n";
    has_items_.back() = true;
    indent();
}

void writer::key(std::string_view k)
{
    item();
    out_ += '"';
    out_ += k;
    out_ += "\": ";
}

void writer::number(std::uint64_t v)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        out_ += digits[--n];
}

void writer::boolean(bool v) { out_ += v ? "true" : "false"; }
void writer::null() { out_ += "null"; }

void writer::string(std::string_view s)
{
    static constexpr char hexdigits[] = "0123456789abcdef";
    out_ += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
            if (c < 0x20) {
                out_ += "\\u00";
                out_ += hexdigits[c >> 4];
                out_ += hexdigits[c & 0xF];
            } else {
                out_ += ch;
            }
        }
    }
    out_ += '"';
}

void writer::hex(std::uint32_t v, int digits)
{
    static constexpr char hexdigits[] = "0123456789ABCDEF";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = hexdigits[v & 0xF];
        v >>= 4;
    } while (v);
    out_ += "\"0x";
    for (int i = n; i < digits; ++i)
        out_ += '0';
    while (n)
        out_ += buf[--n];
    out_ += '"';
}

void writer::config(const std::array<std::uint8_t, 256>& bytes)
{
    static constexpr char hexdigits[] = "0123456789abcdef";
    // 16 lines of "NN:" and 16 " xx", joined by the two characters \n.
    constexpr std::size_t line = 3 + 16 * 3;
    char buf[2 + 16 * line + 15 * 2];
    char* p = buf;
    *p++ = '"';
    for (std::size_t row = 0; row < 256; row += 16) {
        if (row) {
            *p++ = '\\';
            *p++ = 'n';
        }
        *p++ = hexdigits[row >> 4];
        *p++ = '0';
        *p++ = ':';
        for (std::size_t k = 0; k < 16; ++k) {
            const std::uint8_t b = bytes[row + k];
            *p++ = ' ';
            *p++ = hexdigits[b >> 4];
            *p++ = hexdigits[b & 0xF];
        }
    }
    *p++ = '"';
    out_.append(buf, static_cast<std::size_t>(p - buf));
}

void writer::raw(std::string_view text) { out_ += text; }

}  // namespace sim::jtext

// tvk_host_pci.so: host_pci behind the C boundary of pci_plugin.h.  No
// exception leaves a function of the table: one that would answers as a
// failure.
#include "pci_plugin.h"

#include <memory>
#include <string>
#include <vector>

#include "host_pci.h"

namespace {

// What the table's opaque pointer stands for: open_host hands it to the caller and close_host
// deletes it. The strings and the array lent out by the other functions live here, so their
// pointers end with it.
struct handle {
    std::unique_ptr<host::pci_host> pci;
    std::string note;
    std::vector<std::uint16_t> functions;
    std::string text;  // the last text returned
};

// Kept outside the handle because a failed open returns no handle to hold its message.
std::string open_error;

handle* of(void* h) { return static_cast<handle*>(h); }

// Parks the text in the handle so that the pointer outlives the call. The next text kept there
// replaces it: a result of `unwritable` is gone after `param`.
const char* kept(handle* h, std::string value)
{
    h->text = std::move(value);
    return h->text.c_str();
}

void* open_host(const char* method, const char* params)
{
    try {
        auto h = std::make_unique<handle>();
        open_error.clear();
        host::opened_pci<host::pci_host> opened = host::pci_host::open(method, params);
        if (!opened) {
            open_error = std::move(opened.error);
            return nullptr;
        }
        h->pci = std::move(opened.value);
        h->note = std::move(opened.note);
        // Packed once here, so that `functions` only lends the array: bus 2, devfn 0x18 becomes
        // 0x0218.
        for (const host::location& at : h->pci->functions())
            h->functions.push_back(static_cast<std::uint16_t>(at.bus << 8 | at.devfn));
        // Given up only after the last step that can throw; until then an early exit frees the
        // handle.
        return h.release();
    } catch (const std::exception& e) {
        open_error = e.what();
        return nullptr;
    }
}

const char* error_of_open() { return open_error.c_str(); }
const char* note(void* h) { return of(h)->note.c_str(); }
void close_host(void* h) { delete of(h); }

int read_config(void* h, int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t* value)
{
    try {
        const host::read_result r = of(h)->pci->read(width, bus, devfn, where);
        *value = r.value;
        return static_cast<int>(r.what);
    } catch (const std::exception&) {
        return static_cast<int>(host::outcome::failed);
    }
}

int write_config(void* h, int width, std::uint8_t bus, std::uint8_t devfn, std::uint8_t where, std::uint32_t value)
{
    try {
        return static_cast<int>(of(h)->pci->write(width, bus, devfn, where, value));
    } catch (const std::exception&) {
        return static_cast<int>(host::outcome::failed);
    }
}

std::size_t functions(void* h, const std::uint16_t** out)
{
    *out = of(h)->functions.data();
    return of(h)->functions.size();
}

std::uint8_t last_bus(void* h) { return of(h)->pci->last_bus(); }

const char* unwritable(void* h)
{
    try {
        return kept(of(h), of(h)->pci->unwritable());
    } catch (const std::exception& e) {
        return kept(of(h), std::string("cannot tell: ") + e.what());
    }
}

const char* param(void* h, const char* name)
{
    try {
        return kept(of(h), of(h)->pci->param(name));
    } catch (const std::exception&) {
        // A literal needs no allocation, so this path cannot throw again.
        return "";
    }
}

}  // namespace

extern "C" {
// A namespace-scope const has internal linkage unless declared extern first; without this line
// dlsym would not find the table.
__attribute__((visibility("default"))) extern const tvk_pci_ops tvk_host_pci_ops;
// Filled by position, so the order must follow tvk_pci_ops: `note` and `unwritable` have the same
// type, and swapping them would still compile.
const tvk_pci_ops tvk_host_pci_ops = {
    tvk_pci_abi, open_host, error_of_open, note, close_host, read_config, write_config, functions, last_bus, unwritable,
    param,
};
}

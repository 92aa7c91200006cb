// Fuzz target: the structure-file reader.  Whatever a file holds, the reader
// either refuses it or gives seven fields; a line written from those fields
// reads back as the same fields and is written the same again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <pci>

#include "structfile.h"

namespace {

std::string scratch_dir()
{
    char name[] = "/tmp/structfile-fuzz-XXXXXX";
    if (!::mkdtemp(name))
        std::abort();
    return name;
}

const std::string dir = scratch_dir();
const std::string input = dir + "/MAdr1.ext";
const std::string output = dir + "/MAdr2.ext";

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool same(const structfile_fields& a, const structfile_fields& b)
{
    return a.lpt_addr == b.lpt_addr && a.bus == b.bus && a.dev == b.dev && a.is_multi == b.is_multi &&
           a.func_count == b.func_count && a.pwr_enable == b.pwr_enable && a.card_status == b.card_status;
}

korvel_unit record_of(const structfile_fields& f)
{
    korvel_unit r{};
    r.lpt_addr = f.lpt_addr;
    r.bus = f.bus;
    r.dev = f.dev;
    r.is_multi = f.is_multi;
    r.func_count = f.func_count;
    r.pwr_enable = f.pwr_enable;
    r.card_status = f.card_status;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    structfile_fields fields{};
    const structfile_status status = structfile_read(input.c_str(), fields);
    // Fewer fields needed never refuse what all seven satisfy.
    structfile_fields partial{};
    if (status == structfile_status::ok &&
        structfile_read(input.c_str(), partial, structfile_count_fields) != structfile_status::ok)
        std::abort();
    if (status != structfile_status::ok)
        return 0;

    korvel_unit rec = record_of(fields);
    if (tvk48r_savestructure(output.c_str(), &rec) != 0)
        std::abort();
    const std::string written = contents(output);
    structfile_fields again{};
    if (structfile_read(output.c_str(), again) != structfile_status::ok || !same(fields, again))
        std::abort();
    korvel_unit rec2 = record_of(again);
    if (tvk48r_savestructure(output.c_str(), &rec2) != 0 || contents(output) != written)
        std::abort();
    return 0;
}

// Fuzz target for the readers of a process's stat and io records behind the
// "Process Lists" entropy source.
//
// Input: the first byte picks the case, the rest is its material:
// - 0 and 1: the rest is an io (0) or stat (1) record as the reader gets it;
// - 2: a stat record built from the material: a command name of up to 15
//   bytes (any but NUL: spaces, parentheses and newlines included) and the
//   numbers of fields 3 to 52;
// - 3: an io record built from seven numbers of the material.
//
// Invariants checked on every input:
// - an io record read with one more line after it ("\nother: 5\n") gives the
//   same counters; a stat record read behind "1 (x) " gives the same figures
//   when it has a closing parenthesis of its own;
// - a built record reads back the numbers it was built from.

#include "crypto_kernel/random/r_process_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr long kTicks = 100;
constexpr long kPage = 4096;

RI_PROCESS read_stat(const std::string &text)
{
    RI_PROCESS p;
    std::memset(&p, 0, sizeof p);
    ri_process_read_stat(text.data(), text.size(), kTicks, kPage, &p);
    return p;
}

RI_IO_COUNTERS read_io(const std::string &text)
{
    RI_IO_COUNTERS io;
    std::memset(&io, 0, sizeof io);
    ri_process_read_io(text.data(), text.size(), &io);
    return io;
}

// Takes the next 8 bytes of the material as a number (fewer at its end).
uint64_t take(const uint8_t *&data, size_t &size)
{
    uint64_t v = 0;
    for (int i = 0; i < 8 && size; ++i, ++data, --size)
        v = v << 8 | *data;
    return v;
}

void built_stat(const uint8_t *data, size_t size)
{
    std::string comm;
    while (size && comm.size() < 15 && *data) {
        comm += static_cast<char>(*data);
        ++data;
        --size;
    }
    if (size) { /* the name's end */
        ++data;
        --size;
    }
    uint64_t field[53] = {0};
    std::string text = "4242 (" + comm + ") S";
    for (int f = 4; f <= 52; ++f) {
        field[f] = take(data, size);
        text += " " + std::to_string(field[f]);
    }
    text += "\n";
    const RI_PROCESS p = read_stat(text);
    const uint64_t unit = 10000000 / kTicks;
    check(p.memory.page_fault_count == static_cast<uint32_t>(field[10] + field[12]));
    check(p.times.user_time == field[14] * unit);
    check(p.times.kernel_time == field[15] * unit);
    check(p.memory.pagefile_usage == field[23]);
    check(p.memory.working_set_size == field[24] * static_cast<uint64_t>(kPage));
}

void built_io(const uint8_t *data, size_t size)
{
    static const char *const kLabels[] = {"rchar", "wchar", "syscr", "syscw",
                                          "read_bytes", "write_bytes", "cancelled_write_bytes"};
    uint64_t v[7];
    std::string text;
    for (int i = 0; i < 7; ++i) {
        v[i] = take(data, size);
        text += std::string(kLabels[i]) + ": " + std::to_string(v[i]) + "\n";
    }
    const RI_IO_COUNTERS io = read_io(text);
    check(io.read_transfer_count == v[0] && io.write_transfer_count == v[1]);
    check(io.read_operation_count == v[2] && io.write_operation_count == v[3]);
    check(io.other_operation_count == 0 && io.other_transfer_count == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int which = data[0] & 3;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (which) {
    case 0: {
        const RI_IO_COUNTERS a = read_io(text), b = read_io(text + "\nother: 5\n");
        check(std::memcmp(&a, &b, sizeof a) == 0);
        break;
    }
    case 1: {
        const RI_PROCESS a = read_stat(text);
        if (text.find(')') != std::string::npos) {
            const RI_PROCESS b = read_stat("1 (x) " + text);
            check(std::memcmp(&a, &b, sizeof a) == 0);
        }
        break;
    }
    case 2: built_stat(data + 1, size - 1); break;
    default: built_io(data + 1, size - 1); break;
    }
    return 0;
}

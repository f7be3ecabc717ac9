// The board configuration reader on arbitrary file contents. The record
// sits between guard bytes that must stay untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_input_file.h"
#include "zym2_board_config.h"

namespace {
FuzzInputFile *g_file = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    g_file = new FuzzInputFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = g_file->set(data, size);
    // The guards are members beside cfg because ASan does not normally report a write that runs
    // from one member into the next.
    struct {
        uint8_t before[16];
        HsmInitConfig cfg;
        uint8_t after[16];
    } area;
    std::memset(&area, 0xA5, sizeof area);
    // Must follow the fill: the terminator checks below also run after a failed read, when the
    // reader may have written nothing.
    std::memset(&area.cfg, 0, sizeof area.cfg);
    uint32_t max_pw = 0;
    int32_t node_id = -1;
    StatusCode rc = read_board_configuration(path, &area.cfg, &max_pw, &node_id);
    for (uint8_t b : area.before)
        if (b != 0xA5) std::abort();
    for (uint8_t b : area.after)
        if (b != 0xA5) std::abort();
    // The limits bind only on success; 32 and 31 are the highest values accepted, and the initial
    // node_id of -1 passes.
    if (rc == 0 && (max_pw > 32 || node_id > 31)) std::abort();
    if (area.cfg.label[sizeof area.cfg.label - 1] != 0 || area.cfg.group_id[31] != 0) std::abort();
    return 0;
}

// deriveSymKey's argument record and option scan, the help block, and the
// hex converters of "-encinfo", "-mackey" and a "-hex" label or context.
#ifndef KEYUTIL_DERIVE_ARGS_H
#define KEYUTIL_DERIVE_ARGS_H

#include <cstdint>

#include "conventions.h"
#include "zym2_keygen.h"
#include "zym2_status.h"

namespace keyutil {

struct DeriveScan {
    KeyGenArgs args;  // the request; its buffers are owned here
    bool help = false;
    bool seen_k = false, seen_t = false, seen_s = false, seen_c = false, seen_co = false,
         seen_dkm = false, seen_hash = false, seen_m_value = false, seen_manage = false,
         seen_use = false, hex = false;
    uint32_t mechanism = 1, hash_type = 0;
    char *label = nullptr, *id = nullptr;  // copies; the attribute set points at them
    char *pl = nullptr, *pctx = nullptr, *mackey = nullptr, *pk = nullptr;  // option texts
    uint64_t seen_rows = 0;
    DeriveScan();
};

extern const HelpText kDeriveSymKeyHelp;

// The option scan: 0, or the status the parse ends with (after the help
// when a refusal stopped the scan).
StatusCode scan_derive_options(int argc, char **argv, DeriveScan *s);
// The scan, the checks and the conversions: 0 when the record is complete.
StatusCode deriveSymKeyCommon(int argc, char **argv, DeriveScan *s);
// Frees every buffer the parse allocated.
void cleanup_deriveKeyArgs(DeriveScan *s);

// Hex digits (an even count) into a new buffer: 0, or after the line for
// an odd count (`odd`) or a failed conversion (`failed`) 0x4000021c;
// 0x40000101 without memory.
StatusCode derive_hex_value(const char *text, const char *odd, const char *failed, uint8_t **out,
                            uint32_t *out_len);

}  // namespace keyutil

#endif

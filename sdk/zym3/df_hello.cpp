// DfHello layout and check (see df_hello.h).
#include "df_hello.h"

#include "zym2_init.h"

namespace {

// Builds, encodes, decodes and checks the hello message. Words are moved byte by byte with shifts,
// so the wire order does not depend on the host's. A received message goes through df_hello_decode
// first and then df_hello_check_version, which reports the first failure it meets.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
    // Only the top byte needs the cast: shifted as a signed int, a value of 0x80 or more would
    // reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// version_compatible's form: major in the low byte, minor in the high byte.
uint32_t packed(uint8_t major, uint8_t minor) {
    return major | (static_cast<uint32_t>(minor) << 8);
}

}  // namespace

DfHello df_hello_of(DfVersion v) {
    return DfHello{1, 0, v.major, v.minor};
}

void df_hello_encode(const DfHello &h, uint8_t *out) {
    put_le32(out, h.hello_word);
    put_le32(out + 4, h.hello_status);
    out[8] = h.major;
    out[9] = h.minor;
}

DfHello df_hello_decode(const uint8_t *in) {
    return DfHello{get_le32(in), get_le32(in + 4), in[8], in[9]};
}

DfHelloVerdict df_hello_check_version(const DfHello &h, bool require_word, DfVersion own) {
    // Without require_word any first word is let through to the status check.
    if (require_word && h.hello_word != 1) return DfHelloVerdict::BadWord;
    if (h.hello_status != 0) return DfHelloVerdict::Refused;
    const uint32_t mine = packed(own.major, own.minor);
    if (version_compatible(packed(h.major, h.minor), mine, mine) != 0)
        return DfHelloVerdict::VersionMismatch;
    return DfHelloVerdict::Ok;
}

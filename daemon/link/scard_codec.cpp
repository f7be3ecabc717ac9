// The smart-card link's hello and frame (see scard_codec.h). Every access
// stays inside the 8213-byte frame.
#include "scard_codec.h"

#include <cstring>

namespace {

// Reads and writes the little-endian fields of a fixed-size smart-card frame: code, context,
// index, argument and one data area with its length. scard_area_of picks the area for a command,
// and that area decides both the size limit and the place of the length word. The hello functions
// only add this build's version to the versioned ones.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
    // The top byte is widened first, since shifting 0x80 or more by 24 would overflow an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The enum value is the area's size, so the length sits right behind the area. All areas start at
// the same offset, so writer and reader must name the same one.
uint32_t length_offset(ScardArea area) {
    return SCARD_DATA_OFFSET + static_cast<uint32_t>(area);
}

}  // namespace

DfHello df_hello_own() {
    return df_hello_of(df_build_version());
}

DfHelloVerdict df_hello_check(const DfHello &h, bool require_word) {
    return df_hello_check_version(h, require_word, df_build_version());
}

ScardArea scard_area_of(uint32_t command) {
    switch (static_cast<ScardCommand>(command)) {
        case ScardCommand::PutCert:
        case ScardCommand::GetCert:
            return ScardArea::Cert;
        case ScardCommand::PutRandom:
        case ScardCommand::GetRandom:
        case ScardCommand::PutKek:
        case ScardCommand::GetKek:
        case ScardCommand::PutKbk:
        case ScardCommand::GetKbk:
            return ScardArea::Data;
        // Unknown codes end up here too.
        default:
            return ScardArea::Sign;
    }
}

void scard_frame_clear(ScardFrame *f) {
    std::memset(f->bytes, 0, sizeof f->bytes);
}

uint32_t scard_frame_code(const ScardFrame &f) {
    return get_le32(f.bytes);
}

void scard_frame_set_code(ScardFrame *f, uint32_t code) {
    put_le32(f->bytes, code);
}

uint64_t scard_frame_context(const ScardFrame &f) {
    return get_le32(f.bytes + 4) | (static_cast<uint64_t>(get_le32(f.bytes + 8)) << 32);
}

void scard_frame_set_context(ScardFrame *f, uint64_t context) {
    // Low word first: 0x1122334455667788 is stored as 88 77 66 55 44 33 22 11.
    put_le32(f->bytes + 4, static_cast<uint32_t>(context));
    put_le32(f->bytes + 8, static_cast<uint32_t>(context >> 32));
}

uint8_t scard_frame_index(const ScardFrame &f) {
    return f.bytes[12];
}

void scard_frame_set_index(ScardFrame *f, uint8_t index) {
    f->bytes[12] = index;
}

uint32_t scard_frame_arg(const ScardFrame &f) {
    return get_le32(f.bytes + SCARD_ARG_OFFSET);
}

void scard_frame_set_arg(ScardFrame *f, uint32_t arg) {
    put_le32(f->bytes + SCARD_ARG_OFFSET, arg);
}

// Refuses before writing, so a failed call leaves the frame unchanged. Length 0 may come with null
// data. Bytes behind len keep their old content.
bool scard_frame_put_data(ScardFrame *f, ScardArea area, const uint8_t *data, uint32_t len) {
    if (len > static_cast<uint32_t>(area) || (len && !data)) return false;
    if (len) std::memcpy(f->bytes + SCARD_DATA_OFFSET, data, len);
    put_le32(f->bytes + length_offset(area), len);
    return true;
}

bool scard_frame_get_data(const ScardFrame &f, ScardArea area, const uint8_t **data,
                          uint32_t *len) {
    const uint32_t n = get_le32(f.bytes + length_offset(area));
    // The length comes from the frame, so it is checked before it is handed out. On success data
    // points into f and must not outlive it.
    if (n > static_cast<uint32_t>(area)) return false;
    *data = f.bytes + SCARD_DATA_OFFSET;
    *len = n;
    return true;
}

void scard_build_sign_request(ScardFrame *f, uint64_t context, uint8_t index,
                              const uint8_t *digest) {
    // Clearing first leaves no bytes of an earlier command in the fields not set here.
    scard_frame_clear(f);
    scard_frame_set_code(f, static_cast<uint32_t>(ScardCommand::Sign));
    scard_frame_set_context(f, context);
    scard_frame_set_index(f, index);
    scard_frame_put_data(f, ScardArea::Sign, digest, SCARD_DIGEST_SIZE);
}

// The wrapped-key file of wrapKey and unWrapKey, as a pure split and its
// inverse, and the -i text of an initial value. No magic and no length of
// its own: the reader is told the mechanism index and the form the writer
// used.
#ifndef KEYUTIL_WRAPPED_KEY_FILE_H
#define KEYUTIL_WRAPPED_KEY_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keyutil {

constexpr uint32_t kWrapOutputLen = 8192;  // what a writer may produce
constexpr uint32_t kWrapFileLimit = 4096;  // what a reader takes
constexpr uint32_t kGcmIvLen = 12;
constexpr uint32_t kDefaultTagLen = 16;
constexpr int kMaxWrapIndex = 14;

// One row of the -m index table.
struct WrapMech {
    int index;
    uint32_t id;       // 0: the index has no mechanism
    uint32_t iv_len;   // the mechanism's IV length
    bool iv_mech;      // the default form begins with the IV
    bool extended;     // wrapped and unwrapped with WrapParams
    const char *name;  // as the help texts print it
};

// The row of an index, or null for 2, 3, a negative index or one above 14.
const WrapMech *wrap_mech(int index);
bool is_gcm_index(int index);  // 10 AES_GCM, 11 ORVANE_AES_GCM

struct WrapFileParts {
    const uint8_t *iv = nullptr;  // in the file (ORVANE_AES_GCM, IV mechanisms)
    uint32_t iv_len = 0;
    const uint8_t *data = nullptr;  // the blob or bare wrapped key
    uint32_t data_len = 0;
    const uint8_t *tag = nullptr;  // GCM
    uint32_t tag_len = 0;
};

// Splits a file: false when it is too short to hold more than its IV and
// tag ("Insufficient key length"). tag_len is used by the GCM indexes only.
bool split_wrapped_file(int index, bool bare, uint32_t tag_len, const uint8_t *bytes, uint32_t len,
                        WrapFileParts *out);
// The file that split_wrapped_file reads back into the same parts.
std::vector<uint8_t> join_wrapped_file(int index, bool bare, const WrapFileParts &parts);

// -i text: (digits + 1) / 2 bytes, the digits read as one big-endian number
// right-aligned, so leading zero digits keep their bytes. 1 with the bytes;
// 0 when the text yields no hexadecimal digit; -1 when no memory.
int iv_from_text(const char *text, std::vector<uint8_t> *iv);

}  // namespace keyutil

#endif

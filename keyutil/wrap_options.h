// The options wrapKey and unWrapKey share, their scan and the checks both
// run after it.
#ifndef KEYUTIL_WRAP_OPTIONS_H
#define KEYUTIL_WRAP_OPTIONS_H

#include <cstdint>
#include <vector>

#include "key_transfer.h"
#include "option_scan.h"
#include "wrapped_key_file.h"
#include "zym2_wrap.h"

namespace keyutil {

struct WrapOptions : ImportOptions {
    uint64_t key = 0;  // wrapKey -k
    const char *out = nullptr;
    int index = 6;
    uint32_t hash = 0;
    uint32_t tag_size = kDefaultTagLen;
    uint32_t pad = 0;
    uint32_t aes = 3;
    uint32_t kdf = 0;
    bool noheader = false;
    std::vector<uint8_t> iv;  // -i
    bool iv_no_memory = false;
    const char *iv_file = nullptr;
    uint8_t *iv_file_bytes = nullptr;  // unWrapKey: read at once (buffer list)
    uint32_t iv_file_len = 0;
    uint8_t *aad = nullptr;
    uint32_t aad_len = 0;
    char *prf_label = nullptr;
    uint32_t prf_label_len = 0;
    char *salt = nullptr;
    uint32_t salt_len = 0;
    uint32_t key_class = 0;  // unWrapKey -kc
    ~WrapOptions();
};

extern const OptionTable kWrapKeyOptions, kUnWrapKeyOptions;

bool seen(const OptionTable &t, const ScanResult &r, const char *word);

// The checks of both commands once the form checks passed: true when help
// is due (its lines printed).
bool check_shared_wrap_options(const OptionTable &t, const ScanResult &r, WrapOptions &o,
                               uint8_t *pad_type);

// "-pad_type": 0 stored, or 1 after its line (help).
int validate_ecb_pad_type(uint32_t mechanism, uint32_t pad, uint8_t *out, bool bare);

// The record of the extended calls, pointing into o and the IV and tag
// buffers.
WrapParams make_wrap_params(const WrapOptions &o, uint8_t pad_type, uint8_t *iv16, uint8_t *tag16);

// The default-IV warnings of a mechanism without -i.
void warn_default_iv(int index);

}  // namespace keyutil

#endif

// The decrypt-and-encrypt request's plan: what the two sub-operations are
// (form, opcode words, parameter words, IV length sent) after their checks,
// and the 64-byte header built from it. Pure functions of the record.
#ifndef ZYM2_DECRYPT_ENCRYPT_H
#define ZYM2_DECRYPT_ENCRYPT_H

#include <cstdint>

#include "aead_common.h"
#include "zym2_crypto.h"

namespace zym2 {

enum class Form : uint8_t { Cbc, Ecb, Gcm, Ccm, Ctr };

struct SidePlan {
    Form form = Form::Cbc;
    uint16_t word = 0;  // opcode word, DMA bit applied where it belongs
    uint16_t param1 = 0, param2 = 0;
    uint8_t iv_len_sent = 0;
};

struct DecryptEncryptPlan {
    SidePlan dec, enc;
    bool one_shot = true;
    uint16_t step = 0;  // multi-part step, 0 for one-shot calls
    uint16_t kind = 0;  // multi-part re-encryption: 1 AES-CBC, 2 AES-GCM

    bool init() const { return step == ZYM2_STEP_INIT; }
    bool final_step() const { return step == ZYM2_STEP_FINAL; }
};

constexpr uint32_t kDecryptEncryptHeader = 64;

// Checks both sub-operations (decrypt first) and fills the plan; writes -1
// into the record's mode of an AES-CTR side. 0, or the call's failure.
StatusCode plan_decrypt_encrypt(DecryptEncryptArgs *a, uint32_t dma_mode, DecryptEncryptPlan *p);

void build_header(const DecryptEncryptArgs &a, const DecryptEncryptPlan &p,
                  uint8_t header[kDecryptEncryptHeader]);

}  // namespace zym2

#endif

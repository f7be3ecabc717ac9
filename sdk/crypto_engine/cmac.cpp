// Multi-part AES-CMAC on an HSM context (class 4 for every step; 0x0270
// init with the key, 0x0070 update, 0x0470 final), plain or verifying:
// six calls onto one builder by operation number. Blocking; the zero
// slots live on the builder's stack.
#include <cstdio>
#include <cstring>

#include "engine_frame.h"
#include "zym2_crypto_aead.h"

using namespace zym2;

namespace {

// Each exported call hands the caller's record and an operation number to one builder, which
// checks the record and then assembles and sends a single request. The operation number alone
// decides the opcode word, the slot layout, the verify parameter and which way the tag travels. No
// state is kept here between calls, so the steps of one message are tied together only by the
// context handle the caller passes each time.
constexpr uint16_t kOpCmacInit = 0x0270;
constexpr uint16_t kOpCmacUpdate = 0x0070;
constexpr uint16_t kOpCmacFinal = 0x0470;
constexpr uint32_t kInputLimit = 16000;

// The order matters: the verifying steps follow the plain ones, so op >= kVerifyInit means verify,
// and the range check needs just the two ends.
enum Operation { kInit = 1, kUpdate, kFinal, kVerifyInit, kVerifyUpdate, kVerifyFinal };

StatusCode check_cmac(const AesCmacArgs *a, int op) {
    if (!a) return refuse_with_text("Input arg in NULL\n");
    if (!a->session) return refuse_with_text("Invalid Session Handle.\n");
    if (!a->context) return refuse_with_text("Invalid Context Handle.\n");
    // A null input passes with length 0, so a step may carry no data. The limit is inclusive:
    // 16000 bytes pass, 16001 do not.
    if (!a->input && a->input_length)
        return refuse_with_text("Null Input with non-zero Input Length.\n");
    if (a->input_length > kInputLimit)
        return refuse_with_text("Message length exceeded the limit 16000 \n");
    if (op < kInit || op > kVerifyFinal) return refuse_with_text("Invalid AES CMAC operation\n");
    bool init = op == kInit || op == kVerifyInit;
    bool final_step = op == kFinal || op == kVerifyFinal;
    if (init && !a->key_handle) return refuse_with_text("Invalid Key Handle.\n");
    if (final_step && !a->tag) return refuse_with_text("NULL tag pointer in request");
    // The final steps move kCmacLen bytes from or into the tag whatever the record says, so
    // another length must be refused here.
    if (final_step && a->tag_length != kCmacLen)
        return refuse_with_text("Unsupported tag length\n");
    return ZYM2_SUCCESS;
}

StatusCode Zym2AesCmacCommon(AesCmacArgs *a, int op) {
    if (StatusCode rc = check_cmac(a, op)) return rc;
    bool verify = op >= kVerifyInit;
    bool init = op == kInit || op == kVerifyInit;
    bool final_step = op == kFinal || op == kVerifyFinal;
    uint16_t word = init ? kOpCmacInit : final_step ? kOpCmacFinal : kOpCmacUpdate;
    // The first slot carries the expected tag of a verifying final.
    uint8_t first[kCmacLen] = {}, key_slot[8] = {}, last[kCmacLen] = {};
    if (op == kVerifyFinal) std::memcpy(first, a->tag, kCmacLen);
    EngineRequest r(word, kClassKey, a->session);
    r.in(first, sizeof first);
    if (init) {
        // Init names the key both as an input and as the request's key. Later steps send eight
        // zero bytes in its place, then one more zeroed block.
        r.key_in(a->key_handle).key(a->key_handle);
    } else {
        r.in(key_slot, sizeof key_slot).in(last, sizeof last);
    }
    r.in_opt(a->input, a->input_length);
    // Only the plain final gets a tag back. The verifying final has sent its tag in the first
    // slot, so its result is the status alone.
    if (op == kFinal) r.out(a->tag, kCmacLen);
    return r.params(verify ? 1 : 0, 0).context(a->context).type(0, nullptr).send();
}

}  // namespace

extern "C" StatusCode Zym2AesCmacInit(AesCmacArgs *args) {
    return Zym2AesCmacCommon(args, kInit);
}

extern "C" StatusCode Zym2AesCmacUpdate(AesCmacArgs *args) {
    return Zym2AesCmacCommon(args, kUpdate);
}

extern "C" StatusCode Zym2AesCmacFinal(AesCmacArgs *args) {
    return Zym2AesCmacCommon(args, kFinal);
}

extern "C" StatusCode Zym2AesCmacVerifyInit(AesCmacArgs *args) {
    return Zym2AesCmacCommon(args, kVerifyInit);
}

extern "C" StatusCode Zym2AesCmacVerifyUpdate(AesCmacArgs *args) {
    return Zym2AesCmacCommon(args, kVerifyUpdate);
}

extern "C" StatusCode Zym2AesCmacVerifyFinal(AesCmacArgs *args) {
    return Zym2AesCmacCommon(args, kVerifyFinal);
}

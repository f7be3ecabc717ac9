// The rows of the Zym3 table with a behaviour of their own: a check before
// the call, a choice of target, or a status the tools take as success.
#include <cstring>

#include "zym2_helpers.h"
#include "zym3.h"
#include "zym3_defaults.h"

using namespace zym3;

// More keys than the buffer holds: the tools show what came.
extern "C" StatusCode Zym3FindKeyCli(FindKeyArgs *a1) {
    StatusCode rc = ZymFindKey(a1);
    // Only this one status is turned into success; any other reaches the caller unchanged.
    return rc == ZYM2_HSM_RESPONSE_TOO_SMALL ? ZYM2_SUCCESS : rc;
}

extern "C" StatusCode Zym3FindKey(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                  const uint16_t *a6, uint8_t a7, const uint8_t *a8, uint32_t a9,
                                  const char *a10, uint32_t a11, const uint8_t *a12, uint32_t a13,
                                  const uint8_t *a14, uint32_t a15, uint64_t *a16, uint32_t *a17,
                                  uint32_t *a18) {
    if (!a17) return ZYM2_ERR_INVALID_INPUT;
    // The search starts at 0 and the position handed back is dropped on return, so a caller cannot
    // resume from where a full buffer stopped it.
    uint64_t continuation = 0;
    StatusCode rc = Zym2FindKeyFromIndexAsCount3(a1, 0, a2, a3, a4, byte(a5), NULL, 0, a6, a7, a8,
                                                 a9, a10, a11, a12, a13, a14, a15, a16, a17,
                                                 &continuation, a18);
    // The short-buffer status counts as success only when the caller gave a handle buffer. With a
    // null a16 there are no handles to show, so the status is passed on as it came.
    return a16 && rc == ZYM2_HSM_RESPONSE_TOO_SMALL ? ZYM2_SUCCESS : rc;
}

extern "C" StatusCode Zym3ZeroizeHSM(uint32_t a1, uint8_t a2) {
    // Any nonzero a2 selects the vendor call, which gets a constant 1 and not the value of a2.
    return a2 ? Zym2VendorZeroizeHSM(a1, 1) : Zym2ZeroizeHSM(a1);
}

// The name is copied out first: the answer overwrites the record it came in.
extern "C" StatusCode Zym3GetPartitionInfo(uint32_t a1, PartitionInfo *a2, uint32_t *a3) {
    // Without a record there is neither a name to send nor a place for the answer, yet the call is
    // still made and a3 is passed on.
    if (!a2) return Zym2GetPartitionInfo2(a1, NULL, 15, NULL, a3);
    // The record is input as well as output: its first 15 bytes must hold the name on entry. The
    // 16th byte of the zeroed copy is never written, so the name is terminated even when all 15
    // are used.
    char name[16] = {};
    std::memcpy(name, a2, 15);
    return Zym2GetPartitionInfo2(a1, name, 15, a2, a3);
}

extern "C" StatusCode Zym3GetAttribute(uint32_t a1, uint64_t a2, uint32_t a3, uint8_t *a4,
                                       uint32_t *a5, uint8_t *a6, uint32_t *a7, uint32_t *a8) {
    // The call for all attributes takes no attribute id, so a3 serves only to choose the target;
    // the other arguments are the same in both calls.
    if (a3 == OBJ_ATTR_ALL) return Zym2GetAllAttributes2(a1, a2, a4, a5, a6, a7, a8);
    return Zym2GetAttribute2(a1, a2, a3, a4, a5, a6, a7, a8);
}

extern "C" StatusCode Zym3GetAttributeWithFlags(uint32_t a1, uint64_t a2, uint32_t a3, uint8_t a4,
                                                uint8_t *a5, uint32_t *a6, uint8_t *a7,
                                                uint32_t *a8, uint32_t *a9, uint8_t a10) {
    if (a3 == OBJ_ATTR_ALL)
        return Zym2GetAllAttributesWithFlags(a1, a2, a4, a5, a6, a7, a8, a9, a10);
    return Zym2GetAttributeWithFlags(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
}

extern "C" StatusCode Zym3GeneratePBEKey2(uint32_t a1, const uint16_t *a2, uint8_t a3, uint8_t a4,
                                          uint8_t a5, const uint8_t *a6, uint32_t a7,
                                          const char *a8, uint32_t a9, const uint8_t *a10,
                                          uint32_t a11, const uint8_t *a12, uint32_t a13,
                                          uint32_t a14, uint32_t a15, uint8_t a16, uint32_t a17,
                                          uint8_t a18, uint64_t *a19, uint8_t *a20,
                                          uint32_t *a21) {
    // The use-key M value goes first and the manage M value second, the reverse of their order in
    // the parameter list. A refused pair returns before anything is generated.
    if (validate_usekey_mvalue(a5, a4) != 0) return ZYM2_ERR_INVALID_INPUT;
    return Zym2GeneratePBEKey3(a1, NULL, 0, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13,
                               a14, a15, a16, a17, a18, a19, a20, a21);
}

// The blob's template is decoded in place; what follows it is the key.
extern "C" StatusCode Zym3UnWrapKeyWithCommonTemplate(uint32_t a1, uint8_t *a2, uint32_t a3,
                                                      uint64_t a4, const uint8_t *a5,
                                                      uint64_t *a6, uint8_t *a7, uint32_t *a8,
                                                      int32_t *a9, uint8_t a10) {
    if (!a2) return ZYM2_ERR_INVALID_INPUT;
    uint8_t *tmpl = NULL;
    uint32_t tmpl_len = 0, count = 0;
    // The result is the offset of the key within the blob, with 0 meaning failure. If a3 is 300
    // and the template ends at 120, the key passed on is the 180 bytes from a2 + 120.
    const uint32_t key_at = decodeTemplate(a2, a3, a10, 4241, &tmpl, &tmpl_len, &count);
    if (key_at == 0) return ZYM2_ERR_INVALID_INPUT;
    // The mechanism must be the same number the decoder was given above. The hash type of -1 is
    // narrowed to a byte by unwrap_args and is stored as 0xFF.
    UnwrapTemplateArgs block =
        unwrap_args(4241, -1, tmpl, tmpl_len, count, a6, a7, a8, a9, NULL, NULL, a10);
    return Zym2UnWrapWithTemplate4(a1, a2 + key_at, a3 - key_at, a4, a5, 8, &block);
}

// A use-key M value beyond a byte is out of range, not its low byte.
static uint8_t use_key_byte(uint32_t m) { return m > 0xFF ? 0xFF : byte(m); }

extern "C" StatusCode Zym3CreateUnwrapTemplate4(uint32_t a1, uint32_t a2, uint8_t a3,
                                                const uint16_t *a4, uint8_t a5, uint8_t a6,
                                                uint32_t a7, const uint8_t *a8, uint32_t a9,
                                                const char *a10, uint32_t a11, uint32_t a12,
                                                uint32_t a13, int32_t a14, uint32_t a15,
                                                uint8_t a16, uint8_t *a17, uint32_t *a18,
                                                uint32_t *a19, const TemplateExtras *a20) {
    // The check sees a byte, so 0x102 is tested as 0xFF and not as 2.
    if (validate_usekey_mvalue(use_key_byte(a7), a6) != 0) return ZYM2_ERR_INVALID_INPUT;
    // The full a7 is passed, not the byte checked above, because the common builder itself refuses
    // values above 0xFF. *a18 holds the room in a17 on entry and the built length on success; a
    // template that does not fit leaves a17, *a18 and *a19 as they were.
    return Zym3CreateUnwrapTemplateCommon(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13,
                                          a14, a15, a16, a17, a18, a19, a20);
}

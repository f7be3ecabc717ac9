// The wrapped-key file layout and the IV text.
#include "wrapped_key_file.h"

#include <openssl/bn.h>

namespace keyutil {

namespace {

// Maps a mechanism index to its row and lays out a wrapped-key file as optional IV, data and
// optional GCM tag. Splitting and joining both take the IV length from leading_iv_len, so they
// agree only when given the same index and form. A split yields pointers into the caller's bytes,
// which must outlive the parts. The table is subscripted by index, so each row must stay at the
// position its first member names.
constexpr WrapMech kWrapMechs[] = {
    {0, 0x1085, 16, true, false, "AES_CBC_PAD"},
    {1, 0x1082, 16, true, false, "AES_CBC"},
    {2, 0, 0, false, false, nullptr},
    {3, 0, 0, false, false, nullptr},
    {4, 0x1092, 8, true, false, "ORVANE_AES_KEY_WRAP"},
    {5, 0x1090, 8, true, false, "NIST_AES_WRAP_NO_PAD"},
    {6, 0x1091, 8, false, false, "NIST_AES_WRAP_PAD"},
    {7, 0x1054, 0, false, false, "RSA_AES"},
    {8, 0x0009, 0, false, false, "RSA_OAEP"},
    {9, 0x0136, 4, true, false, "NIST_TDEA_WRAP"},
    {10, 0x1087, 16, false, true, "AES_GCM"},
    {11, 0x1087, 16, false, true, "ORVANE_AES_GCM"},
    {12, 0x0001, 0, false, false, "RSA_PKCS"},
    {13, 0x1081, 0, false, true, "AES_ECB"},
    {14, 0x1053, 0, false, true, "ECDH_AES_WRAP_PAD"},
};

// Bytes of the IV that stand in the file ahead of the data.
uint32_t leading_iv_len(int index, bool bare) {
    // Index 11 keeps its 12-byte IV even in the bare form, so this test must come before the bare
    // one.
    if (index == 11) return kGcmIvLen;
    if (bare) return 0;
    const WrapMech *m = wrap_mech(index);
    return m && m->iv_mech ? m->iv_len : 0;
}

}  // namespace

const WrapMech *wrap_mech(int index) {
    // The range tests must come first, since they guard the subscript.
    if (index < 0 || index > kMaxWrapIndex || kWrapMechs[index].id == 0) return nullptr;
    return &kWrapMechs[index];
}

bool is_gcm_index(int index) {
    return index == 10 || index == 11;
}

bool split_wrapped_file(int index, bool bare, uint32_t tag_len, const uint8_t *bytes, uint32_t len,
                        WrapFileParts *out) {
    *out = WrapFileParts{};
    const uint32_t iv_len = leading_iv_len(index, bare);
    const uint32_t tag = is_gcm_index(index) ? tag_len : 0;
    // A GCM file needs data past its IV and tag; any other file needs data
    // past its IV.
    if (!bytes || static_cast<uint64_t>(len) <= static_cast<uint64_t>(iv_len) + tag) return false;
    out->iv = iv_len ? bytes : nullptr;
    out->iv_len = iv_len;
    out->data = bytes + iv_len;
    // The length check above left at least one data byte, so this cannot wrap: 60 bytes at index
    // 11 with a 16-byte tag give 60 - 12 - 16 = 32.
    out->data_len = len - iv_len - tag;
    out->tag = tag ? bytes + len - tag : nullptr;
    out->tag_len = tag;
    return true;
}

std::vector<uint8_t> join_wrapped_file(int index, bool bare, const WrapFileParts &parts) {
    std::vector<uint8_t> file;
    const uint32_t iv_len = leading_iv_len(index, bare);
    // The count comes from the index, not from parts.iv_len, so parts.iv must point to at least
    // that many bytes.
    if (iv_len && parts.iv) file.insert(file.end(), parts.iv, parts.iv + iv_len);
    if (parts.data) file.insert(file.end(), parts.data, parts.data + parts.data_len);
    if (is_gcm_index(index) && parts.tag)
        file.insert(file.end(), parts.tag, parts.tag + parts.tag_len);
    return file;
}

int iv_from_text(const char *text, std::vector<uint8_t> *iv) {
    BIGNUM *bn = BN_new();
    if (!bn) return -1;
    int digits = text ? BN_hex2bn(&bn, text) : 0;
    if (digits <= 0) {
        BN_free(bn);
        return 0;
    }
    // Sized from the digit count, as the number itself has lost its leading zeros: "00abc" has 5
    // digits, so 3 bytes, 00 0a bc.
    iv->assign((static_cast<size_t>(digits) + 1) / 2, 0);
    int ok = BN_bn2binpad(bn, iv->data(), static_cast<int>(iv->size()));
    BN_free(bn);
    return ok < 0 ? -1 : 1;
}

}  // namespace keyutil

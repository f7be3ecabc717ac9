// The hexadecimal converters of findKey and createPublicKey.
#include "hex_converters.h"

#include <openssl/bn.h>

#include <cstring>
#include <string>

#include "readers.h"

namespace keyutil {

namespace {

// Reads hexadecimal text in two ways. hex_bytes hands it to hex2bin and keeps leading zero bytes,
// as an ID needs; hex_modulus and modulus_file_bytes drop the prefix here, pick their digits and
// let number_bytes convert them through a BIGNUM, which loses leading zeros.
const char *skip_prefix(const char *text) {
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text + 2 : text;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The big-endian bytes, without leading zeros, of `digits` hexadecimal
// digits at `text`; false for a zero.
bool number_bytes(const char *text, size_t digits, std::vector<uint8_t> *out) {
    if (digits == 0) return false;
    std::string copy(text, digits);
    BIGNUM *bn = nullptr;
    // BN_hex2bn returns how many digits it used, so a shorter count is refused. "00ff" uses 4 and
    // gives the single byte ff; "00" gives no bytes and ends as false.
    if (BN_hex2bn(&bn, copy.c_str()) != static_cast<int>(digits) || !bn) {
        BN_free(bn);
        return false;
    }
    out->assign(static_cast<size_t>(BN_num_bytes(bn)), 0);
    if (!out->empty()) BN_bn2bin(bn, out->data());
    BN_free(bn);
    return !out->empty();
}

}  // namespace

bool hex_bytes(const char *text, std::vector<uint8_t> *out) {
    if (!text) return false;
    const size_t len = std::strlen(text);
    if (len == 0 || len > 0x7FFFFFFF) return false;
    out->assign(len / 2 + 1, 0);
    const int n = hex2bin(text, static_cast<int>(len), out->data());
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return true;
}

bool hex_modulus(const char *text, std::vector<uint8_t> *out) {
    if (!text) return false;
    const char *digits = skip_prefix(text);
    const size_t n = std::strlen(digits);
    for (size_t i = 0; i < n; ++i)
        if (!is_hex(digits[i])) return false;
    return number_bytes(digits, n, out);
}

bool modulus_file_bytes(const uint8_t *data, size_t len, std::vector<uint8_t> *out) {
    // The copy adds a terminating zero, which stops the digit loop when the file ends in a digit.
    std::string text(reinterpret_cast<const char *>(data), len);
    const char *digits = skip_prefix(text.c_str());
    size_t n = 0;
    while (is_hex(digits[n])) ++n;
    return number_bytes(digits, n, out);
}

}  // namespace keyutil

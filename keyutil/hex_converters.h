// Hexadecimal texts into bytes, as the find and public-key commands read
// them: key IDs and check values two digits a byte with their leading
// zeros, RSA moduli as numbers without leading zero bytes.
#ifndef KEYUTIL_HEX_CONVERTERS_H
#define KEYUTIL_HEX_CONVERTERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keyutil {

// "-idx" and "-kcv": an optional "0x"/"0X", then two digits a byte, every
// byte kept (a leading zero byte too). False for an empty, odd-length or
// non-hexadecimal text.
bool hex_bytes(const char *text, std::vector<uint8_t> *out);

// "createPublicKey -m": an optional "0x"/"0X", then the whole text as one
// big-endian number, its bytes without leading zeros. False when the text
// holds no hexadecimal number or a character after its digits, or the
// number is zero.
bool hex_modulus(const char *text, std::vector<uint8_t> *out);

// "findKey -m": the file's text after an optional "0x"/"0X", its
// hexadecimal digits up to the first other character, as one number's
// big-endian bytes without leading zeros. False without a digit.
bool modulus_file_bytes(const uint8_t *data, size_t len, std::vector<uint8_t> *out);

}  // namespace keyutil

#endif

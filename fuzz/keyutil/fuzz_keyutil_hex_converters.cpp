// An arbitrary text through the -idx/-kcv, findKey -m and createPublicKey
// converters: every byte a two-digit form gives comes from its digits, and a
// modulus never begins with a zero byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hex_converters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    const std::string word = text.c_str();  // an option value ends at its first NUL
    std::vector<uint8_t> out;
    if (keyutil::hex_bytes(word.c_str(), &out)) {
        const size_t digits =
            word.size() - (word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0 ? 2 : 0);
        if (out.empty() || (digits != 1 && out.size() * 2 != digits)) std::abort();
    }
    if (keyutil::hex_modulus(word.c_str(), &out) && (out.empty() || out[0] == 0)) std::abort();
    if (keyutil::modulus_file_bytes(data, size, &out) && (out.empty() || out[0] == 0)) std::abort();
    return 0;
}

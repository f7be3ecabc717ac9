// An arbitrary file read as importPubKey reads it, with no HSM: the values
// it gives are those of a key type the HSM keeps, and written back as PEM
// they read again as the same values.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "pubkey_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The import's messages go to standard output; libFuzzer's own reports
    // stay on the error stream.
    static FILE *quiet = [] {
        FILE *f = std::fopen("/dev/null", "w");
        if (f) dup2(fileno(f), 1);
        return f;
    }();
    (void)quiet;
    keyutil::PubKeyValues v;
    if (keyutil::read_public_key_values(data, size, "fuzz", &v) != 0) {
        ERR_clear_error();
        return 0;
    }
    if (v.key_type != 0 && v.key_type != 1 && v.key_type != 3) std::abort();
    if (!v.data || v.data_len == 0) std::abort();
    if (v.key_type == 0 && v.bits != v.data_len * 8) std::abort();
    // RSA goes back out as modulus and an exponent field as long.
    if (v.key_type == 0 && v.data_len >= 4) {
        std::vector<uint8_t> reply(v.data, v.data + v.data_len);
        reply.resize(2 * static_cast<size_t>(v.data_len), 0);
        for (int i = 0; i < 4; ++i) reply[reply.size() - 1 - i] = uint8_t(v.exponent >> (8 * i));
        BIO *out = BIO_new(BIO_s_mem());
        if (keyutil::write_public_key_pem(out, 0, 0, reply.data(),
                                          static_cast<uint32_t>(reply.size())) == 0) {
            char *pem = nullptr;
            long n = BIO_get_mem_data(out, &pem);
            keyutil::PubKeyValues again;
            if (keyutil::read_public_key_values(reinterpret_cast<uint8_t *>(pem),
                                                static_cast<size_t>(n), "again", &again) != 0 ||
                again.data_len != v.data_len || std::memcmp(again.data, v.data, v.data_len) != 0 ||
                again.exponent != v.exponent)
                std::abort();
        }
        BIO_free(out);
    }
    ERR_clear_error();
    return 0;
}

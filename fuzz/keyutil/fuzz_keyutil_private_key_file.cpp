// An arbitrary private key file through importPrivateKey's reading up to
// the key values (PEM parsing, handle-reference detection, the dispatch by
// key type), with no HSM; an encrypted PEM is refused at its pass phrase.
#include <openssl/bio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "private_key_file.h"

namespace {

int no_pass_phrase(char *, int, int, void *) {
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size > 64 * 1024) return 0;
    BIO *in = BIO_new_mem_buf(data, static_cast<int>(size));
    if (!in) return 0;
    keyutil::PrivateKeyFacts facts;
    StatusCode st = keyutil::read_private_key_facts(in, &no_pass_phrase, &facts);
    BIO_free(in);
    if (st == 0 && (facts.der.empty() || facts.der.size() > keyutil::kMaxPkcs8Der)) std::abort();
    if (st == 0 && facts.key_type != 0 && facts.key_type != 1 && facts.key_type != 3) std::abort();
    return 0;
}

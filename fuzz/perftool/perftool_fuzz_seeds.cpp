// Writes the seeds of fuzz_kestrix_decrypt_record: record decryptions of
// each cipher kind and version family answered as a node answers them (the
// padding sound), and a refusal, a non-blocking call and a short answer:
//   perftool_fuzz_seeds fuzz/perftool/corpus
#include <cstdint>
#include <iterator>

#include "answer_seeds.h"
#include "decrypt_record_input.h"

namespace {

using namespace recordfuzz;
using hookfuzz::Reply;

size_t index_of(const uint32_t *table, size_t n, uint32_t v) {
    for (size_t i = 0; i < n; ++i)
        if (table[i] == v) return i;
    return 0;
}

struct Call {
    uint32_t cipher, hash, version, record_len;
    bool output = true, nonblocking = false;
};

SeedBytes seed(const Call &c, const SeedBytes &payload, uint32_t status = 0) {
    FdpWriter w;
    w.in_range<size_t>(0, std::size(kCiphers) - 1,
                       index_of(kCiphers, std::size(kCiphers), c.cipher));
    w.in_range<uint32_t>(0, kMaxHash, c.hash);
    w.in_range<size_t>(0, std::size(kVersions) - 1,
                       index_of(kVersions, std::size(kVersions), c.version));
    w.boolean(true);                 // side 1
    w.in_range<uint32_t>(0, 15, 7);  // application data
    w.in_range<uint32_t>(0, kMaxRecord, c.record_len);
    w.boolean(c.output);
    w.boolean(true);  // plaintext length asked
    w.boolean(c.nonblocking);
    hookfuzz::write_answer(w, kMaxPayload, payload, status);
    return w.input();
}

// A decrypted block record: data, then P + 1 bytes of value P.
Reply padded(uint32_t len, uint32_t p) {
    Reply r(len);
    r.fill(0, len - p - 1, 0x41).fill(len - p - 1, p + 1, static_cast<uint8_t>(p));
    return r;
}

void seeds(SeedFolder &out) {
    const char *t = "fuzz_kestrix_decrypt_record";
    out.write(t, "aes128_cbc_tls12", seed({5, 2, 2049, 64}, padded(64, 3).b));
    out.write(t, "aes256_cbc_sha384_tls12", seed({7, 4, 2049, 96}, padded(96, 15).b));
    out.write(t, "aes128_gcm", seed({4, 3, 2049, 48}, Reply(48).fill(0, 32, 0x42).b));
    // The 2048 code's discarded block + 8 bytes come first.
    SeedBytes des3(16, 0);
    const SeedBytes body = padded(64, 7).b;
    des3.insert(des3.end(), body.begin(), body.end());
    out.write(t, "des3_cbc_2048", seed({14, 2, 2048, 64}, des3));
    out.write(t, "aes128_cbc_tls10", seed({5, 2, 0, 48}, padded(48, 11).b));
    out.write(t, "version_1_padding_unchecked", seed({5, 1, 1, 32}, Reply(32).fill(31, 1, 9).b));
    out.write(t, "stream_sha1", seed({8, 2, 2049, 40}, Reply(40).b));
    out.write(t, "bad_mac", seed({5, 2, 2049, 64}, {}, 0x0C));
    out.write(t, "short_answer", seed({5, 2, 2049, 64}, padded(32, 0).b));
    out.write(t, "no_output", seed({14, 5, 2049, 16, false}, {}));
    out.write(t, "non_blocking", seed({5, 2, 2049, 64, true, true}, {}));
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, seeds);
}

// Writes the seeds of fuzz_login_answers: login answers with nonces of 8,
// 128 and 129 bytes and one that claims more than it holds; authorize-user
// requests with and without signature and user-data blocks, and one whose
// declared lengths run past its end:
//   login_answers_fuzz_seeds fuzz/daemon_ha/corpus
#include <cstdint>
#include <cstring>
#include <string>

#include "byte_order.h"
#include "seed_writer.h"

namespace {

constexpr const char *kTarget = "fuzz_login_answers";

SeedBytes answer(uint16_t n, size_t body_len) {
    SeedBytes s(1 + body_len, 0);
    s[0] = 0;
    put_be16(s.data() + 1 + 16, n);
    for (size_t i = 1 + 24; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
    return s;
}

SeedBytes authorize(const std::string &pw, size_t sig, size_t ud, uint32_t extra_declared) {
    SeedBytes s(1 + 352, 0);
    s[0] = 1;
    uint8_t *b = s.data() + 1;
    put_be32(b + 8, 0x20000002);
    put_be64(b + 24, 0x0300000000000400ull);
    put_be64(b + 32, 0x2A0011);
    put_be32(b + 40, static_cast<uint32_t>(pw.size()));
    put_be32(b + 44, 5);
    std::memcpy(b + 48, "alice", 5);
    put_be32(b + 80, static_cast<uint32_t>(sig));
    put_be32(b + 84, static_cast<uint32_t>(ud + extra_declared));
    s.insert(s.end(), pw.begin(), pw.end());
    s.insert(s.end(), sig, 0xEE);
    s.insert(s.end(), ud, 0x5D);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        out.write(kTarget, "nonce_8", answer(8, 152));
        out.write(kTarget, "nonce_128", answer(128, 24 + 128));
        out.write(kTarget, "nonce_129", answer(129, 24 + 129));
        out.write(kTarget, "nonce_past_the_body", answer(40, 60));
        out.write(kTarget, "authorize_plain", authorize("correct-horse", 0, 0, 0));
        out.write(kTarget, "authorize_blocks", authorize("correct-horse", 64, 9, 0));
        out.write(kTarget, "authorize_declared_past_end", authorize("correct-horse", 16, 4, 1));
    });
}

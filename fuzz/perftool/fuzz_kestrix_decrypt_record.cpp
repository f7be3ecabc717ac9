// Zym2DecryptRecord against any answer: whatever the node sends back (a
// status, fewer or more bytes than asked, any padding byte), nothing is
// read or written past the caller's buffers (ASan checks each buffer at
// its exact size), a refusal of the arguments sends nothing, and a success
// reports a plaintext length that lies in the record and in what arrived,
// with the padding it names sound. Input: decrypt_record_input.h.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decrypt_record_input.h"
#include "hook_answers.h"
#include "kestrix_ssl.h"

namespace {

using namespace recordfuzz;

constexpr uint32_t kSession = 0x01000001;
constexpr uint64_t kContext = 0x1000;
constexpr uint16_t kUntouched = 0xBEEF;

void check(bool ok) {
    if (!ok) std::abort();
}

Args take_args(FuzzedDataProvider &f) {
    Args a{};
    a.cipher = f.ConsumeIntegralInRange<size_t>(0, std::size(kCiphers) - 1);
    a.hash = f.ConsumeIntegralInRange<uint32_t>(0, kMaxHash);
    a.version = f.ConsumeIntegralInRange<size_t>(0, std::size(kVersions) - 1);
    a.side_one = f.ConsumeBool();
    a.record_kind = f.ConsumeIntegralInRange<uint32_t>(0, 15);
    a.record_len = f.ConsumeIntegralInRange<uint32_t>(0, kMaxRecord);
    a.output = f.ConsumeBool();
    a.plain_len = f.ConsumeBool();
    a.nonblocking = f.ConsumeBool();
    return a;
}

uint32_t block_of(uint32_t cipher) {
    if (cipher == 5 || cipher == 7) return 16;
    return cipher >= 12 && cipher <= 15 ? 8 : 0;
}

uint32_t mac_of(uint32_t cipher, uint32_t hash) {
    static const uint32_t kDigest[] = {0, 16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28};
    if (cipher == 4 || cipher == 6) return 16;
    return hash < std::size(kDigest) ? kDigest[hash] : 0;
}

// The refusal the call makes before sending, in its order: the record
// limit, the algorithms, a record too short for its last two blocks or
// its MAC; 0 when it sends.
StatusCode refusal(const Args &a, uint32_t cipher) {
    if (a.record_len > 0x4400) return 0x40000180;
    if (a.hash < 1 || a.hash > 11) return 0x4000018a;
    const uint32_t block = block_of(cipher);
    if (block ? a.record_len < 2 * block : a.record_len < mac_of(cipher, a.hash)) return 0x40000180;
    return 0;
}

// What a success must satisfy: the length within the record and what came,
// and for block ciphers the padding the last byte names.
void check_success(const Args &a, uint32_t cipher, const std::vector<uint8_t> &out,
                   uint16_t plain) {
    const uint32_t len = a.record_len, mac = mac_of(cipher, a.hash);
    check(plain <= len);
    if (!a.output) return;
    check(plain <= hookfuzz::arrived_in(out.data(), out.size()));
    if (!block_of(cipher)) {
        check(plain == len - mac);
        return;
    }
    const uint32_t p = out[len - 1];
    check(p + mac + 1 <= len);
    check(plain == len - p - mac - 1);
    if (kVersions[a.version] == 1) return;
    for (uint32_t i = len - p - 1; i < len; ++i) check(out[i] == p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The call's own line about a short answer goes to standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    hookfuzz::install({1, kMaxPayload, 0x40000087});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider f(data, size);
    const Args a = take_args(f);
    const uint32_t cipher = kCiphers[a.cipher];
    // Each buffer exactly its size on the heap, so ASan sees one byte over.
    std::vector<uint8_t> record(a.record_len, 0x5A), out(a.output ? a.record_len : 0);
    static const uint8_t seq[8] = {}, iv[16] = {};
    uint16_t plain = kUntouched;
    uint32_t request_id = 0;
    hookfuzz::begin_input(&f);
    const StatusCode rc =
        Zym2DecryptRecord(kSession, a.nonblocking ? 1 : 0, kContext, cipher, a.hash,
                          kVersions[a.version], a.side_one ? 1 : 0, a.record_kind, seq, iv,
                          a.record_len, record.data(), a.plain_len ? &plain : nullptr,
                          a.output ? out.data() : nullptr, a.nonblocking ? &request_id : nullptr);
    const int sent = hookfuzz::answer_state().answers;
    hookfuzz::end_input();
    if (const StatusCode refused = refusal(a, cipher)) {
        check(rc == refused && sent == 0 && plain == kUntouched);
        return 0;
    }
    check(sent == 1);
    if (a.nonblocking) check(plain == kUntouched);
    if (rc != 0 || a.nonblocking || !a.plain_len) return 0;
    check(plain != kUntouched);
    check_success(a, cipher, out, plain);
    return 0;
}

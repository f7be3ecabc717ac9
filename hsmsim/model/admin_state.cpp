// The admin model's small rules and its canned contents. The canned dump is
// longer than two 4096-byte pieces so that a reader meets a short last
// piece; its bytes follow a pattern a test can recompute.
#include "admin_state.h"

#include <openssl/crypto.h>

#include "byte_order.h"

namespace hsmsim {

namespace {

constexpr size_t kCannedDumpLen = 2 * 4096 + 1000;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

}  // namespace

void CloneState::clear() {
    if (!agreed.empty()) OPENSSL_cleanse(agreed.data(), agreed.size());
    *this = CloneState{};
}

uint64_t DigestVersion::bump(std::vector<uint32_t> now) {
    if (now != handles || version == 0) {
        handles = std::move(now);
        ++version;
    }
    return version;
}

size_t AuditLog::unacknowledged() const {
    uint64_t from = acked + 1 > first_seq() ? acked + 1 : first_seq();
    return next_seq > from ? static_cast<size_t>(next_seq - from) : 0;
}

void AuditLog::append(AuditRecord r) {
    put_be64(r.data(), next_seq++);
    records.push_back(r);
    while (records.size() > capacity && !refuse_when_full) records.pop_front();
}

const AuditRecord *AuditLog::find(uint64_t seq) const {
    if (seq < first_seq() || seq > last_seq()) return nullptr;
    return &records[static_cast<size_t>(seq - first_seq())];
}

AdminState::AdminState()
    : debug_dump(pattern(kCannedDumpLen, 0x11)),
      error_log("hsmsim error log\nboot: self tests passed\nboot: partitions loaded\n") {
    core_files[{1, 0}] = pattern(3000, 0x21);
    core_files[{1, 1}] = pattern(100, 0x31);
}

}  // namespace hsmsim

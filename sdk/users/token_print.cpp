// Printing of tokens and token lists as token files and list answers hold
// them (integers big-endian). The bytes may come from a file or a peer: an
// entry is printed only once its head and its approver names are known to
// lie within what remains, and names are bounded to their 32-byte fields.
// Stateless, any thread.
#include <cinttypes>
#include <cstdio>

#include "byte_order.h"
#include "zym2_users.h"

namespace {

constexpr uint32_t kTokenLen = ZYM2_TOKEN_LEN;
constexpr uint32_t kHead = ZYM2_TOKEN_INFO_HEAD;
constexpr uint32_t kName = ZYM2_APPROVER_NAME_LEN;

// The length of the entry at `at`, or 0 when it does not fit in `total`.
uint64_t entry_len(const uint8_t *entries, uint32_t total, uint32_t at) {
    if (at > total || total - at < kHead) return 0;
    uint64_t len = kHead + uint64_t{kName} * get_be16(entries + at + 80);
    return len <= total - at ? len : 0;
}

void print_entry(const uint8_t *e) {
    Zym2PrintToken(e, kTokenLen, 1);
    std::printf("Required num of approvers : %u\n", get_be16(e + 82));
    uint16_t approvals = get_be16(e + 80);
    std::printf("Current num of approvals : %u\n", approvals);
    for (uint32_t j = 0; j < approvals; ++j)
        std::printf("Approver-%d: %.32s\n", j + 1,
                    reinterpret_cast<const char *>(e + kHead + kName * j));
}

// Prints up to `count` entries; `numbered_from` is the first entry's
// number and `with_place` adds the line that shows where each entry lies.
// Returns how many were printed.
uint32_t print_entries(const uint8_t *entries, uint32_t total, uint32_t count,
                       uint32_t numbered_from, bool with_place) {
    uint32_t offset = 0, i = 0;
    if (!entries) total = 0;
    for (; i < count; ++i) {
        uint64_t len = entry_len(entries, total, offset);
        if (len == 0) break;
        if (with_place)
            std::printf("offset: %d, len: %d, ti_size: %d, i: %d\n", offset, static_cast<int>(len),
                        total, numbered_from + i);
        std::printf("-------- Token - %d ----------\n", numbered_from + i);
        print_entry(entries + offset);
        offset += static_cast<uint32_t>(len);
        if (offset >= total) {
            ++i;
            break;
        }
    }
    if (offset != total)
        std::printf(" total size differs offset=%u and ti_size=%u\n", offset, total);
    return i;
}

}  // namespace

extern "C" void Zym2PrintToken(const uint8_t *token, uint32_t len, uint32_t with_validity) {
    if (len > kTokenLen) {
        std::printf("Multi token print is not supported by %s\n", "Zym2PrintToken");
        return;
    }
    if (!token || len < kTokenLen) return;
    std::printf("Token:");
    std::printf("Id:%0x\n", get_be16(token));
    uint16_t service = get_be16(token + 2);
    std::printf("Service:%d\n", service);
    std::printf("Node:%d\n", static_cast<int32_t>(get_be32(token + 4)));
    if (service == ZYM2_SERVICE_USE_KEY || service == ZYM2_SERVICE_MANAGE_KEY)
        std::printf("Key Handle:%lld\n", static_cast<long long>(get_be64(token + 8)));
    std::printf("User:%.32s\n", reinterpret_cast<const char *>(token + 32));
    if (!with_validity) return;
    uint64_t validity = get_be64(token + 64);
    if (validity == 0) validity = get_be64(token + 72);
    if (validity == 0)
        std::printf("Token Validity : 0 sec");
    else
        std::printf("Token Validity: %lld sec\n", static_cast<long long>(validity));
}

extern "C" void Zym2PrintTokenInfo2(const uint8_t *entries, uint32_t total, uint32_t count,
                                    uint32_t first) {
    print_entries(entries, total, count, first + 1, false);
}

extern "C" uint32_t Zym2PrintTokenInfo3(const uint8_t *entries, uint32_t total, uint32_t count,
                                        uint32_t first) {
    return first + print_entries(entries, total, count, first, true);
}

extern "C" void Zym2PrintTokenInfo(const uint8_t *entries, uint32_t total, uint32_t count) {
    Zym2PrintTokenInfo2(entries, total, count, 0);
}

// Statistics of the HSM (class 8, opcode 0 with a 36-byte body) and of a
// partition (checked, never sent), and the multi-device information no
// transport serves. Group lengths come from one table per kind. Stateless.
#include <cstdio>
#include <cstring>

#include "admin_internal.h"
#include "zym2_info.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpStats = 0;
constexpr uint16_t kClassStats = 8;
constexpr uint32_t kStatsReply = 20;
constexpr uint32_t kMaxGroups = 5;
constexpr uint32_t kGroupHeader = 4;  // each HSM group travels with 4 bytes more
constexpr uint32_t kCallMultiDev = 17;
constexpr uint16_t kOpMultiDev = 0;
constexpr uint32_t kMultiDevInput = 32;

constexpr uint32_t kHsmGroups[] = {280, 104, 24, 152, 7416, 2972};
constexpr uint32_t kPartitionGroups[] = {216, 72, 64, 76};

struct StatsKind {
    const uint32_t *lengths;
    uint32_t n_groups;
    uint32_t extra;      // bytes the buffer holds per group beyond its length
    bool needs_build_1;  // the partition table is that of build 1 only
};

constexpr StatsKind kHsmStats{kHsmGroups, 6, kGroupHeader, false};
constexpr StatsKind kPartitionStats{kPartitionGroups, 4, 0, true};

// The length of one group for the record's version; an unknown version or
// group counts 0 after its message.
uint32_t group_length(const StatsKind &kind, uint32_t version, uint8_t group) {
    uint32_t major = version & 0xFF, minor = (version >> 8) & 0xFF, build = (version >> 16) & 0xFF;
    if (!(major > 1 && minor > 5) || (kind.needs_build_1 && build != 1)) {
        std::printf("Invalid version id: Major:%d, Minor:%d, Build:%d\n", static_cast<int>(major),
                    static_cast<int>(minor), static_cast<int>(build));
        return 0;
    }
    if (group >= kind.n_groups) {
        std::printf("Invalid group id:%d\n", group);
        return 0;
    }
    return kind.lengths[group];
}

// The checks both kinds share: group count and ids, then the buffer.
StatusCode check_groups(const StatsKind &kind, const StatsArgs &a) {
    if (a.group_count > kMaxGroups) {
        std::printf("Cannot support %d groups in single request. Max supported upto:%d\n",
                    a.group_count, kMaxGroups);
        return ZYM2_ERR_INVALID_INPUT;
    }
    for (uint32_t i = 0; i < a.group_count; ++i) {
        if (a.groups[i] >= kind.n_groups) {
            std::printf("Unsupported group id passed:%d\n", a.groups[i]);
            return ZYM2_ERR_INVALID_INPUT;
        }
    }
    uint64_t need = 0;
    for (uint32_t i = 0; i < a.group_count; ++i)
        need += group_length(kind, a.version, a.groups[i]) + kind.extra;
    if (*a.len < need) {
        std::printf("Invalid buffer length passed. Min buffer length required:%u\n",
                    static_cast<unsigned>(need));
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

}  // namespace

extern "C" StatusCode Zym2GetHSMStats(StatsArgs *a) {
    if (!a || !a->buf || !a->len) {
        std::printf("Zym2GetHSMStats API called with Null request buffer");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (StatusCode rc = check_groups(kHsmStats, *a)) return rc;
    uint8_t body[36], reply[kStatsReply] = {};
    Body b(body);
    b.handle(a->handle).u32(20, *a->len).bytes(24, &a->version, 4).u8(28, a->group_count);
    b.bytes(29, a->groups, a->group_count);
    Request req(kOpStats, a->handle, kClassStats);
    StatusCode rc = req.in(b).out(reply, sizeof reply).out(a->buf, *a->len).send();
    if (rc != ZYM2_SUCCESS && rc != ZYM2_HSM_RESPONSE_TOO_SMALL) return rc;
    uint32_t reported = get_be32(reply + 16);
    // A 183 carries the size the HSM needs; a success, what it wrote.
    if (rc == ZYM2_SUCCESS && !reported_fits("statistics", reported, *a->len, req.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    *a->len = reported;
    return rc;
}

extern "C" StatusCode Zym2GetPartitionStats(StatsArgs *a) {
    if (!a || !a->buf || !a->len) {
        std::printf("Zym2GetPartitionStats called without arguments");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (StatusCode rc = check_groups(kPartitionStats, *a)) return rc;
    // The request that names a partition is not settled: nothing is sent.
    std::printf("Failed to copy partition name.");
    return ZYM2_ERR_INVALID_STRING;
}

extern "C" StatusCode Zym2GetMultiDevInfo(MultiDevInfoArgs *a) {
    if (!a) {
        std::printf("Input Argument in NULL");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (a->dev >= 4) {
        std::printf("Invalid dev id %d passed\n", static_cast<int>(a->dev));
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint8_t in[kMultiDevInput] = {1};
    return Request(kOpMultiDev, a->dev << 30)
        .in(in, sizeof in)
        .out(a->out, sizeof a->out)
        .call_type(kCallMultiDev)
        .no_reply_word()
        .send();
}

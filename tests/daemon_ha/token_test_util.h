// Token requests as applications send them to the daemon, server answers
// as the nodes give them, and the daemon's token counters, for the token
// operations' tests on the fake cluster.
#ifndef AW_TESTS_HA_TOKEN_TEST_UTIL_H
#define AW_TESTS_HA_TOKEN_TEST_UTIL_H

#include <cstring>
#include <vector>

#include "byte_order.h"
#include "mxn_tokens.h"
#include "op_test_util.h"

namespace awtest {

using Bytes = std::vector<uint8_t>;

// A token as node `node` issues it: id, service, node, key.
inline Bytes quorum_token(uint32_t node, uint16_t id, uint16_t service = 5, uint64_t key = 0x1234) {
    Bytes t(80, 0);
    put_be16(t.data(), id);
    put_be16(t.data() + 2, service);
    put_be32(t.data() + 4, node);
    put_be64(t.data() + 8, key);
    std::memcpy(t.data() + 32, "alice", 5);
    return t;
}

inline Bytes get_token_body(uint16_t service, uint64_t key, const char *user, uint32_t flags = 4) {
    Bytes b(104, 0);
    put_be32(b.data() + 8, flags);
    put_be16(b.data() + 26, service);
    put_be64(b.data() + 32, key);
    std::memcpy(b.data() + 56, user, std::strlen(user));
    return b;
}

// The server's answer to a get: the reply head, then one token.
inline Bytes get_token_answer(const Bytes &token) {
    Bytes b(16, 0);
    put_be32(b.data() + 8, 80);
    b.insert(b.end(), token.begin(), token.end());
    return b;
}

inline Bytes delete_body(uint32_t type, const Bytes &tokens) {
    Bytes b(24, 0);
    put_be32(b.data() + 8, type);
    const auto len = static_cast<uint32_t>(tokens.size());
    std::memcpy(b.data() + 16, &len, 4);
    b.insert(b.end(), tokens.begin(), tokens.end());
    return b;
}

// An approval body: with `single`, the first token at 24 and no token area
// unless `area` is given too; else the several-token flag and the area.
inline Bytes approve_body(const Bytes *single, const Bytes &area, uint16_t approvals,
                          uint16_t area_count) {
    Bytes b(112, 0);
    put_be32(b.data() + 8, single ? 2 : 3);
    if (single) std::memcpy(b.data() + 24, single->data(), 80);
    put_be16(b.data() + 104, area_count);
    put_be16(b.data() + 106, approvals);
    b.insert(b.end(), area.begin(), area.end());
    for (uint16_t i = 0; i < approvals; ++i) {
        Bytes rec(289, 0);
        rec[0] = 1;
        std::snprintf(reinterpret_cast<char *>(rec.data() + 1), 32, "approver%u", i);
        b.insert(b.end(), rec.begin(), rec.end());
    }
    return b;
}

// A server's approve answer: required and current counts, one status word
// per approval.
inline Bytes approve_answer(uint32_t required, uint32_t current, std::vector<uint32_t> statuses) {
    Bytes b(24 + 4 * statuses.size(), 0);
    put_be32(b.data() + 16, required);
    put_be32(b.data() + 20, current);
    for (size_t i = 0; i < statuses.size(); ++i) put_be32(b.data() + 24 + 4 * i, statuses[i]);
    return b;
}

// One token list entry with `approvers` approver names.
inline Bytes list_entry(uint32_t node, uint16_t id, uint16_t approvers) {
    Bytes e = quorum_token(node, id);
    e.resize(84 + 32 * approvers, 0);
    put_be16(e.data() + 80, approvers);
    put_be16(e.data() + 82, 2);
    for (uint16_t i = 0; i < approvers; ++i)
        std::snprintf(reinterpret_cast<char *>(e.data() + 84 + 32 * i), 32, "approver%u", i);
    return e;
}

// A list page: 20-byte reply with the byte and entry counts, the entries.
inline Bytes list_page(const std::vector<Bytes> &entries, uint32_t status = 0) {
    Bytes b(20, 0);
    put_be32(b.data(), status);
    uint32_t bytes = 0;
    for (const Bytes &e : entries) {
        bytes += static_cast<uint32_t>(e.size());
        b.insert(b.end(), e.begin(), e.end());
    }
    put_be32(b.data() + 12, bytes);
    put_be32(b.data() + 16, static_cast<uint32_t>(entries.size()));
    return b;
}

inline void set_token_counters(uint16_t approved, uint16_t pending) {
    pthread_mutex_lock(&token_count_lock);
    token_count = approved;
    num_pending_approve_tokens = pending;
    pthread_mutex_unlock(&token_count_lock);
}

// {approved, pending}
inline std::pair<uint16_t, uint16_t> counters(int approved, int pending) {
    return {static_cast<uint16_t>(approved), static_cast<uint16_t>(pending)};
}

inline std::pair<uint16_t, uint16_t> token_counters() {
    pthread_mutex_lock(&token_count_lock);
    std::pair<uint16_t, uint16_t> r{token_count, num_pending_approve_tokens};
    pthread_mutex_unlock(&token_count_lock);
    return r;
}

}  // namespace awtest

#endif

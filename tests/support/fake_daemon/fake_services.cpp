// What the fake daemon answers when no script says otherwise: the daemon
// services ('U'), registration and finalisation with the daemon's checks of
// a new thread's unique info, the health dump and queries, and an echo of
// the inputs for every other request. Runs on the connection's thread; the
// application table is guarded by mu_.
#include <time.h>

#include <cstring>

#include "byte_order.h"
#include "fake_conn.h"
#include "msg_codec.h"

namespace fake {

namespace {

// Lies just above the id bits 14 to 23 of a handle, so combining the two leaves the id readable.
constexpr uint32_t kHandleBase = 0x01000000;
constexpr uint32_t kAppInitReply = 152;
constexpr uint32_t kAppFinalizeReply = 16;
constexpr uint32_t kMaxApps = 1022;  // two ids are always held back

// Starts from the request's own header, so every field not set here goes back unchanged. The
// lengths are cleared because those of the request would announce data this reply does not carry.
Reply header_only(const Message &m, uint32_t status) {
    Reply r;
    r.header = m.header;
    r.header.status = status;
    r.header.in_len = 0;
    r.header.out_len = 0;
    r.header.out_len2 = 0;
    return r;
}

Reply with_payload(const Message &m, uint32_t status, std::vector<uint8_t> payload) {
    Reply r = header_only(m, status);
    // The length is split over two 16-bit fields, low half first: 70000 bytes (0x11170) give
    // out_len 0x1170 and out_len2 1.
    r.header.out_len = static_cast<uint16_t>(payload.size() & 0xFFFF);
    r.header.out_len2 = static_cast<uint16_t>(payload.size() >> 16);
    r.payload = std::move(payload);
    return r;
}

Reply version_reply(const Message &m) {
    static const std::vector<uint8_t> kOwn = {2, 9, 7, 2, 0, 0, 0, 0};
    // The length is checked before the body is compared; a wrong one gets a bare header, while a
    // differing version below still gets this daemon's own version back.
    if (m.header.in_len != 8) {
        Reply r = header_only(m, ZYM2_ERR_VERSION_MISMATCH);
        r.close_after = true;
        return r;
    }
    // Only the first four bytes decide; the other four may differ.
    bool same = std::memcmp(m.body.data(), kOwn.data(), 4) == 0;
    Reply r = with_payload(m, same ? 0 : ZYM2_ERR_VERSION_MISMATCH, kOwn);
    r.close_after = !same;
    return r;
}

std::vector<uint8_t> pattern(size_t n, uint8_t base) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(base + i);
    return v;
}

// Three servers: node 0 usable with its SM handshake done, node 1 usable,
// node 2 listed only.
std::vector<uint8_t> server_list() {
    ClusterServerList list{};
    list.n_servers = 3;
    list.n_usable = 2;
    const uint8_t flags[3] = {0x0b, 0x03, 0x01};
    for (uint8_t i = 0; i < 3; ++i) {
        list.servers[i].node_id = i;
        list.servers[i].flags = flags[i];
        list.servers[i].handshake_ms = 1000u * (i + 1);
    }
    list.sm_cluster_version = 7;
    std::vector<uint8_t> v(sizeof list);
    std::memcpy(v.data(), &list, sizeof list);
    return v;
}

std::vector<uint8_t> cluster_errors() {
    ClusterStatusEntry nodes[32];
    // Entries 0 to 2 carry their index and 0x100 to 0x102; the remaining 29 are marked with -1 and
    // a zero status.
    for (int32_t i = 0; i < 32; ++i) nodes[i] = {i < 3 ? i : -1, i < 3 ? 0x100 + i : 0};
    std::vector<uint8_t> v(sizeof nodes);
    std::memcpy(v.data(), nodes, sizeof nodes);
    return v;
}

// Inputs back, cut or zero-padded to the expected reply length.
Reply echo(const Message &m) {
    // Inputs are joined without separators: 3 and 5 bytes with an expected length of 10 come back
    // as those 8 bytes and two zeros. A malformed body has no inputs and yields only zeros.
    std::vector<uint8_t> out;
    for (const auto &in : m.inputs()) out.insert(out.end(), in.begin(), in.end());
    out.resize(zym2_reply_payload_len(&m.header));
    return with_payload(m, 0, std::move(out));
}

}  // namespace

Reply FakeDaemon::a2d_service(Conn &c, const Message &m) {
    switch (m.header.opcode) {
        case 0: {
            uint32_t len;
            std::memcpy(&len, c.audit, sizeof len);
            // Only zero or nonzero matters here, so the byte order of the length is irrelevant.
            // The whole buffer is sent even with the error status.
            return with_payload(m, len ? 0 : ZYM2_ERR_EMPTY_UDD,
                                std::vector<uint8_t>(c.audit, c.audit + sizeof c.audit));
        }
        case 1:
            // Cleared first, so a body that is too short or starts with four zero bytes erases the
            // stored data, and the next opcode 0 reports it empty.
            std::memset(c.audit, 0, sizeof c.audit);
            if (m.body.size() >= sizeof c.audit && (m.body[0] | m.body[1] | m.body[2] | m.body[3]))
                std::memcpy(c.audit, m.body.data(), sizeof c.audit);
            return header_only(m, 0);
        case 2:
            return with_payload(m, 0, pattern(32, 0xA0));
        case 3:
            return with_payload(m, 0, server_list());
        default:
            return header_only(m, ZYM2_ERR_INVALID_OPERATION);
    }
}

// Returns no value when the request may go on, otherwise the refusing reply. As a side effect, a
// connection that passes the new-thread checks is bound to its application.
std::optional<Reply> FakeDaemon::refusal(Conn &c, const Message &m) {
    const DaemonMsgHeader &h = m.header;
    if (h.msg_type == MSG_CLASS_MGMT && h.opcode == 148) return std::nullopt;
    std::lock_guard<std::mutex> g(mu_);
    if (h.msg_type == MSG_CLASS_MGMT && h.opcode == 146) {
        // A connection belongs to at most one application, so a second registration on it is
        // refused.
        if (c.bound_app >= 0) return header_only(m, ZYM2_ERR_CRITICAL);
        return std::nullopt;
    }
    // The mask keeps the index within the 1024 table slots whatever handle arrives; 0x0100C000
    // gives index 3.
    int index = (h.sess_handle >> 14) & 0x3FF;
    if (c.bound_app >= 0) {
        if (!apps_[index].active) return header_only(m, 138);
        if (c.bound_app != index) return header_only(m, ZYM2_ERR_CRITICAL);
        return std::nullopt;
    }
    // First message on a new thread connection of a registered application.
    if (h.cli_unique_value < start_secs_) return header_only(m, 0x4000005B);
    if (!apps_[index].active) return header_only(m, 138);
    // Both values went out in the header of the registration reply, so a new thread must present
    // the pair its application received.
    if (h.cli_unique_id != apps_[index].counter || h.cli_unique_value != apps_[index].created)
        return header_only(m, ZYM2_ERR_DAEMON_CONN);
    // Bound only after all checks passed; later messages are then compared by index alone.
    c.bound_app = index;
    return std::nullopt;
}

Reply FakeDaemon::register_app(Conn &c, const Message &m) {
    auto in = m.inputs();
    if (in.empty() || in[0].size() < 32) return header_only(m, ZYM2_ERR_CRITICAL);
    std::vector<uint8_t> payload(kAppInitReply, 0);
    std::lock_guard<std::mutex> g(mu_);
    // Finalising does not give an id back, so this limits registrations over the daemon's whole
    // life. The error travels in the payload's first four bytes, under a header status of 0.
    if (next_app_ >= kMaxApps) {
        put_be32(payload.data(), 217);
        return with_payload(m, 0, std::move(payload));
    }
    uint32_t id = next_app_++;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Wraps from 65535 to 1, because 0 is the counter of an empty slot.
    app_counter_ = app_counter_ == 0xFFFF ? 1 : app_counter_ + 1;
    apps_[id] = App{true, app_counter_, static_cast<uint64_t>(ts.tv_sec)};
    // Id 3 becomes handle 0x0100C000, from which the other methods recover the index by shifting
    // right 14 bits.
    put_be32(payload.data() + 16, (id << 14) | kHandleBase);
    std::memcpy(payload.data() + 20, in[0].data() + 10, 2);
    Reply r = with_payload(m, 0, std::move(payload));
    r.header.cli_unique_id = apps_[id].counter;
    r.header.cli_unique_value = apps_[id].created;
    // The registering connection is bound at once and so skips the new-thread checks.
    c.bound_app = static_cast<int>(id);
    return r;
}

Reply FakeDaemon::finalize_app(Conn &c, const Message &m) {
    std::vector<uint8_t> payload(kAppFinalizeReply, 0);
    int index = (m.header.sess_handle >> 14) & 0x3FF;
    std::lock_guard<std::mutex> g(mu_);
    if (!apps_[index].active) {
        put_be32(payload.data(), 129);
        return with_payload(m, 0, std::move(payload));
    }
    apps_[index] = App{};
    // The application's other connections are unbound too; left bound, they would be refused if
    // they tried to register again.
    for (auto &other : conns_)
        if (other->bound_app == index && other.get() != &c) other->bound_app = -1;
    c.bound_app = -1;
    return with_payload(m, 0, std::move(payload));
}

Reply FakeDaemon::usual_reply(Conn &c, const Message &m) {
    const DaemonMsgHeader &h = m.header;
    if (h.msg_type == MSG_CLASS_DAEMON) {
        switch (h.operation) {
            case CALL_VERSION:
                return version_reply(m);
            case CALL_CLUSTER_ERROR:
                return with_payload(m, 0, cluster_errors());
            case CALL_A2D_SERVICE:
                return a2d_service(c, m);
            default:
                return header_only(m, ZYM2_ERR_INVALID_OPERATION);
        }
    }
    // This and the next two are matched by operation alone and before the application check, so
    // they work on a connection that belongs to no application.
    if (h.operation == CALL_QUERY) return header_only(m, 0);
    if (h.operation == CALL_HEALTH_DUMP) return with_payload(m, 0, pattern(72, 1));
    if (h.operation == CALL_TWO_BYTE_QUERY) return with_payload(m, 0, {0x12, 0x34});
    // refusal releases mu_ before it returns; register_app and finalize_app lock the same
    // non-recursive mutex afterwards.
    if (opts_.validate_apps) {
        if (auto refused = refusal(c, m)) return *refused;
    }
    if (h.msg_type == MSG_CLASS_MGMT && h.opcode == 146) return register_app(c, m);
    if (h.msg_type == MSG_CLASS_MGMT && h.opcode == 147) return finalize_app(c, m);
    return echo(m);
}

}  // namespace fake

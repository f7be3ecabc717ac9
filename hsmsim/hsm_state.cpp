// The node's model (loop thread only). Tokens are random so a worker cannot
// guess its way into a registration; session handles of both kinds come from
// one map so they never collide.
#include "hsm_state.h"

#include <openssl/rand.h>

#include <cstring>

namespace hsmsim {

// Partitions hold users, registrations are found by token, and sessions and contexts by handle.
// Ownership runs downwards: a context names its session and a session shares its registration, so
// removal has to clear what hangs below first. A login is stored on one session, and enrolled
// workers borrow their master's, so login questions go through the holder. Lookups return null or
// 0 for what is unknown, and those that take a registration treat another registration's objects
// as unknown too.
User *Partition::find(const std::string &user_name) {
    for (User &u : users)
        if (u.spec.name == user_name) return &u;
    return nullptr;
}

HsmState::HsmState(uint32_t node_id, const std::string &own_partition,
                   const std::vector<PartitionSpec> &partitions)
    : node_id_(node_id) {
    for (const PartitionSpec &p : partitions) {
        // A name listed twice lands in the same partition: its users add up and the later fail
        // limit wins.
        Partition &part = partitions_[p.name];
        part.name = p.name;
        part.login_fail_limit = p.login_fail_limit;
        for (const UserSpec &u : p.users) part.users.push_back(User{u});
    }
    // Makes sure the node's own partition exists even when the list leaves it out.
    partition(own_partition);
}

Partition &HsmState::partition(const std::string &name) {
    // Creates the partition on first use, which find_user avoids so that a mistyped name leaves
    // nothing behind.
    Partition &p = partitions_[name];
    p.name = name;
    return p;
}

User *HsmState::find_user(const std::string &partition_name, const std::string &user) {
    auto it = partitions_.find(partition_name);
    return it == partitions_.end() ? nullptr : it->second.find(user);
}

std::shared_ptr<Registration> HsmState::create_registration(const std::string &partition_name) {
    auto reg = std::make_shared<Registration>();
    reg->id = next_reg_++;
    reg->partition = partition_name;
    // Zero and tokens in use are drawn again, so a token leads to exactly one registration.
    do {
        uint8_t t[8];
        if (RAND_bytes(t, sizeof t) != 1) std::memcpy(t, &reg->id, sizeof t);
        std::memcpy(&reg->token, t, sizeof t);
    } while (reg->token == 0 || by_token_.count(reg->token));
    by_token_[reg->token] = reg;
    return reg;
}

std::shared_ptr<Registration> HsmState::find_by_token(uint64_t token) const {
    auto it = by_token_.find(token);
    return it == by_token_.end() ? nullptr : it->second;
}

void HsmState::drop_registration(uint64_t token) {
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return;
    const Registration *reg = it->second.get();
    // Walks a copied list of handles, since drop_session erases from the map they came from.
    // Master and worker sessions are not in it and stay. The token entry goes last because it
    // keeps reg alive during the loop.
    for (uint32_t s : opened_sessions(reg, reg->partition)) drop_session(s);
    by_token_.erase(it);
}

uint32_t HsmState::next_app_id() {
    // Application ids keep their meaning in bits 29-14, as applications mask them.
    uint32_t id = ((next_app_++ & 0xFFFFu) << 14) & kAppMask;
    return id ? id : 1u << 14;
}

uint32_t HsmState::new_session(ConnState *conn) {
    uint32_t v;
    do {
        // The node's low five bits sit above a 24-bit counter: node 2 with the counter at 5 gives
        // 0x02000005. After the counter wraps, handles still held are skipped.
        v = ((node_id_ & 0x1Fu) << 24) | (next_session_++ & 0xFFFFFFu);
    } while (v == 0 || sessions_.count(v));
    Session &s = sessions_[v];
    s.handle = v;
    s.kind = conn->role == Role::Management ? SessionKind::Master : SessionKind::Worker;
    s.reg = conn->reg;
    // A bare pointer, handed out by find_session_conn: the session must be dropped or unlinked
    // before the connection is freed.
    s.conn = conn;
    return v;
}

uint32_t HsmState::open_session(const std::shared_ptr<Registration> &reg, uint32_t mode) {
    // Bits 13-0 number the sessions of one application; 0 is no session.
    for (uint32_t n = 1; n < 0x4000; ++n) {
        // Takes the lowest free number, so application 0x8000 starts with 0x8001 and a dropped
        // handle is soon used again. When all 16383 are taken the result is 0.
        uint32_t v = (reg->app_id & kAppMask) | n;
        if (sessions_.count(v)) continue;
        Session &s = sessions_[v];
        s.handle = v;
        s.kind = SessionKind::Opened;
        s.reg = reg;
        s.mode = mode;
        return v;
    }
    return 0;
}

void HsmState::drop_session(uint32_t session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // Contexts and authorized uses go with the session. Since open_session reuses numbers,
    // leftovers would otherwise pass to the next session given this handle.
    drop_contexts_of(session);
    if (Registration *reg = it->second.reg.get()) {
        auto &uses = reg->authorized;
        for (auto u = uses.begin(); u != uses.end();)
            u = u->session == session ? uses.erase(u) : u + 1;
    }
    sessions_.erase(it);
}

Session *HsmState::find_session(uint32_t session) {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : &it->second;
}

Session *HsmState::find_session(uint32_t session, const Registration &reg) {
    Session *s = find_session(session);
    return s && s->reg.get() == &reg ? s : nullptr;
}

ConnState *HsmState::find_session_conn(uint32_t session) const {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second.conn;
}

Session *HsmState::login_holder(Session &s) {
    // Only a worker session listed in its registration's workers borrows a login. Any other
    // session, or a worker whose master is gone or belongs to another registration, holds its own.
    if (s.kind != SessionKind::Worker || !s.reg || !s.reg->workers.count(s.handle)) return &s;
    Session *master = find_session(s.reg->master_session);
    return master && master->reg == s.reg ? master : &s;
}

const Login *HsmState::login_of(Session &s) {
    Session *h = login_holder(s);
    // Points into the holding session, so it is valid only until that login ends or the session is
    // dropped.
    return h->login ? &*h->login : nullptr;
}

// Expects a session that login_holder returned. The sessions stay open, but each one relying on
// this login, the holder included, loses its contexts and authorized uses.
void HsmState::end_login(Session &holder) {
    holder.login.reset();
    for (auto &[handle, s] : sessions_) {
        if (login_holder(s) != &holder) continue;
        drop_contexts_of(handle);
        if (s.reg) {
            auto &uses = s.reg->authorized;
            for (auto u = uses.begin(); u != uses.end();)
                u = u->session == handle ? uses.erase(u) : u + 1;
        }
    }
}

std::vector<uint32_t> HsmState::opened_sessions(const Registration *reg,
                                                const std::string &partition_name) const {
    std::vector<uint32_t> out;
    for (const auto &[handle, s] : sessions_) {
        if (s.kind != SessionKind::Opened || !s.reg || s.reg->partition != partition_name) continue;
        // A null reg selects the partition's opened sessions of every registration.
        if (!reg || s.reg.get() == reg) out.push_back(handle);
    }
    return out;
}

uint64_t HsmState::alloc_context(uint32_t session) {
    // The node id sits above the counter so that two nodes never hand out
    // the same handle: a context asked for on the wrong node is unknown there.
    uint64_t h;
    do {
        // Multiplying by the step leaves the low bits of a handle free. The lookups mask them off
        // again, which works only while kContextStep is a power of two.
        h = ((uint64_t{node_id_ & 0x1Fu} << 40) | (next_context_++ & 0xFFFFFFFFFFull)) *
            kContextStep;
    } while (h == 0 || h >= kContextLimit || contexts_.count(h));
    contexts_[h] = session;
    return h;
}

uint32_t HsmState::context_session(uint64_t handle, const Registration &reg) const {
    // A handle with low bits set still finds its context.
    auto it = contexts_.find(handle & ~(kContextStep - 1));
    if (it == contexts_.end()) return 0;
    auto s = sessions_.find(it->second);
    // Another registration's context gives 0, just like an unknown one.
    return s != sessions_.end() && s->second.reg.get() == &reg ? it->second : 0;
}

void HsmState::free_context(uint64_t handle) {
    contexts_.erase(handle & ~(kContextStep - 1));
}

size_t HsmState::context_count(uint32_t session) const {
    size_t n = 0;
    for (const auto &[h, s] : contexts_) n += s == session;
    return n;
}

uint32_t HsmState::count_des3_use(uint64_t key) {
    // The count includes this use, so the first call for a key returns 1, as does the first after
    // a reset.
    return ++des3_uses_[key];
}

void HsmState::reset_des3_uses(uint64_t key) {
    des3_uses_.erase(key);
}

void HsmState::drop_contexts_of(uint32_t session) {
    for (auto it = contexts_.begin(); it != contexts_.end();)
        it = it->second == session ? contexts_.erase(it) : std::next(it);
}

}  // namespace hsmsim

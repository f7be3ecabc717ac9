// The node's model (loop thread only). Tokens are random so a worker cannot
// guess its way into a registration; session handles of both kinds come from
// one map so they never collide; key objects live in their partition and
// session objects go with the session that made them.
#include "hsm_state.h"

#include <openssl/rand.h>

#include <cstring>

#include "key_factory.h"

namespace hsmsim {

// Holds the node's maps and keeps them consistent as entries come and go. Sessions point to their
// registration, while contexts, session objects and authorized uses name their session by its
// number alone, so nothing clears them unless the code here does. Removal therefore runs top down:
// a registration drops its opened sessions, and each session drops what is tied to its number
// before its own entry goes. Logins sit on sessions, and an authorized worker borrows its master's
// through login_holder. Partitions are made on first request by partition(), while plain lookups
// search the map and create nothing.
User *Partition::find(const std::string &user_name) {
    for (User &u : users)
        if (u.spec.name == user_name) return &u;
    return nullptr;
}

User *Partition::find(uint16_t id) {
    for (User &u : users)
        if (u.spec.id == id) return &u;
    return nullptr;
}

const User *Partition::find(uint16_t id) const {
    for (const User &u : users)
        if (u.spec.id == id) return &u;
    return nullptr;
}

HsmState::HsmState(uint32_t node_id, const std::string &own_partition,
                   const std::vector<PartitionSpec> &partitions,
                   const std::vector<uint8_t> &user_kek)
    : node_id_(node_id),
      own_partition_(own_partition),
      user_kek_(user_kek.begin(), user_kek.end()) {
    for (const PartitionSpec &p : partitions) {
        // A name listed twice lands in the same partition: its users join those already there and
        // the later fail limit wins.
        Partition &part = partition(p.name);
        part.login_fail_limit = p.login_fail_limit;
        for (const UserSpec &u : p.users) {
            User user;
            user.spec = u;
            // An id of 0 means none was given, and the user gets its place counted from 1: with
            // two users already in the list, the next gets 3. A key with owner 0 is open to all
            // users (see may_use), so 0 cannot serve as a user's own id.
            if (!user.spec.id) user.spec.id = static_cast<uint16_t>(part.users.size() + 1);
            part.users.push_back(user);
        }
    }
    // Makes the node's own partition even when no configuration names it; if the loop made it
    // already, this changes nothing.
    partition(own_partition);
}

// Asking for an unknown name creates it, so code that only wants to look must use has_partition or
// a find method. The reference stays good while other partitions are added, because std::map does
// not move its entries.
Partition &HsmState::partition(const std::string &name) {
    auto it = partitions_.find(name);
    if (it != partitions_.end()) return it->second;
    Partition &p = partitions_[name];
    p.name = name;
    add_user_kek(p);
    return p;
}

// The AES-256 user KEK under handle 4: a trusted token key every user of the
// partition may wrap and unwrap with, as a user KEK must be.
void HsmState::add_user_kek(Partition &p) {
    // A KEK of any other length is not AES-256, and the partition then gets no object for it.
    if (user_kek_.size() != 32) return;
    NewKey k;
    k.key_class = kClassSecret;
    k.key_type = kTypeAes;
    k.value = user_kek_;
    k.mechanism = 0x1080;  // AES key generation
    ParsedTemplate t;
    using namespace attrid;
    // The template turns on what defaults_of leaves at 0. As a token object the KEK also survives
    // drop_session, which erases only session objects.
    for (uint32_t id :
         {kToken, kTrusted, kEncrypt, kDecrypt, kWrap, kUnwrap, kExtractable, kWrapWithTrusted})
        t.attrs[id] = {1};
    static const char kLabel[] = "user KEK";
    // sizeof counts the closing zero byte, so 1 is taken off and the label is stored as 8
    // characters.
    t.attrs[attrid::kLabel] = AttrBytes(kLabel, kLabel + sizeof kLabel - 1);
    // Owner 0 is what opens the key to every user of the partition.
    KeyObject obj = make_object(k, t, 0);
    // Each partition holds its KEK under this same number, so it does not come from
    // new_object_number, which skips a number used in any partition.
    obj.number = kUserKekNumber;
    p.objects[obj.number] = std::move(obj);
}

// The pointers lead into the map and are good until erase_partition or zeroise removes the entry.
std::vector<Partition *> HsmState::all_partitions() {
    std::vector<Partition *> out;
    for (auto &[name, p] : partitions_) out.push_back(&p);
    return out;
}

void HsmState::erase_partition(const std::string &name) {
    // The sessions go first, while the registrations still lead to them by partition name. The
    // registrations themselves stay, and a later partition() call with this name starts a new one.
    for (uint32_t s : opened_sessions(nullptr, name)) drop_session(s);
    partitions_.erase(name);
}

void HsmState::zeroise(uint32_t keep) {
    std::vector<uint32_t> gone;
    // Each session loses its login, `keep` included. Handles are gathered first because
    // drop_session erases from the map this loop walks.
    for (auto &[handle, s] : sessions_) {
        s.login.reset();
        if (s.kind == SessionKind::Opened && handle != keep) gone.push_back(handle);
    }
    for (uint32_t s : gone) drop_session(s);
    // The sessions that remain, end-to-end ones and `keep`, may still hold contexts, which
    // drop_session did not reach.
    contexts_.clear();
    for (auto &[token, reg] : by_token_) reg->authorized.clear();
    des3_uses_.clear();
    partitions_.clear();
    partition(own_partition_);
}

KeyObject *HsmState::find_object(const std::string &partition_name, uint64_t handle) {
    auto p = partitions_.find(partition_name);
    if (p == partitions_.end()) return nullptr;
    auto it = p->second.objects.find(static_cast<uint32_t>(handle & kNumberMask));
    return it == p->second.objects.end() ? nullptr : &it->second;
}

bool HsmState::number_in_use(uint32_t number) const {
    for (const auto &[name, p] : partitions_)
        if (p.objects.count(number)) return true;
    return false;
}

// Worked example: if the first free number were 100, node 5 would add (5 + 32 - 4) % 32 = 1 and
// start at 101, which leaves 5 modulo 32. The number is remembered but not reserved; it counts as
// in use once store_object files an object under it.
uint32_t HsmState::new_object_number() {
    // Numbers n with n % 32 == node id, from the first one above the
    // reserved numbers, taken in turn and wrapping round.
    uint32_t first = kFirstObjectNumber + ((node_id_ % 32) + 32 - kFirstObjectNumber % 32) % 32;
    uint32_t slots = (kMaxObjectNumber - first) / 32 + 1;
    // Starts one slot after the last number handed out, or at slot 0 when there was none. With
    // first = 101 and last = 133, the start is slot 2, number 165.
    uint32_t start = next_object_ < first ? 0 : (next_object_ - first) / 32 + 1;
    for (uint32_t i = 0; i < slots; ++i) {
        uint32_t n = first + ((start + i) % slots) * 32;
        if (!number_in_use(n)) return next_object_ = n;
    }
    return 0;
}

// Creates the partition if needed and replaces an object that already has this number. The caller
// must have set obj.number.
KeyObject &HsmState::store_object(const std::string &partition_name, KeyObject obj) {
    Partition &p = partition(partition_name);
    uint32_t n = obj.number;
    p.objects[n] = std::move(obj);
    return p.objects[n];
}

void HsmState::delete_object(const std::string &partition_name, uint32_t number) {
    auto p = partitions_.find(partition_name);
    if (p != partitions_.end()) p->second.objects.erase(number);
}

User *HsmState::find_user(const std::string &partition_name, const std::string &user) {
    auto it = partitions_.find(partition_name);
    return it == partitions_.end() ? nullptr : it->second.find(user);
}

std::shared_ptr<Registration> HsmState::create_registration(const std::string &partition_name) {
    auto reg = std::make_shared<Registration>();
    reg->id = next_reg_++;
    reg->partition = partition_name;
    // Draws again on 0 or on a token already in the map, so that a token leads to one
    // registration.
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

// Master and worker sessions are not dropped here; each keeps its share of the Registration until
// its own drop_session. The map entry goes last because `reg` is a plain pointer into it.
void HsmState::drop_registration(uint64_t token) {
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return;
    const Registration *reg = it->second.get();
    for (uint32_t s : opened_sessions(reg, reg->partition)) drop_session(s);
    // A restore or backup whose connection went ends with it: a restore's
    // staging copy is discarded, the partition stays as it was.
    for (auto r = backup_.restoring.begin(); r != backup_.restoring.end();)
        r = r->second.registration == reg->id ? backup_.restoring.erase(r) : std::next(r);
    for (auto r = backup_.backing_up.begin(); r != backup_.backing_up.end();)
        r = r->second.registration == reg->id ? backup_.backing_up.erase(r) : std::next(r);
    by_token_.erase(it);
}

uint32_t HsmState::next_app_id() {
    // Application ids keep their meaning in bits 29-14, as applications mask them.
    uint32_t id = ((next_app_++ & 0xFFFFu) << 14) & kAppMask;
    // Counter 1 gives 0x4000 and 2 gives 0x8000. When the counter's low 16 bits are 0 the id would
    // be 0, which means no id issued yet, so 0x4000 is given instead.
    return id ? id : 1u << 14;
}

uint32_t HsmState::new_session(ConnState *conn) {
    uint32_t v;
    // Node 3 with counter 1 gives 0x03000001. The counter wraps after 24 bits, and opened sessions
    // share the map, so a handle in use is passed over.
    do {
        v = ((node_id_ & 0x1Fu) << 24) | (next_session_++ & 0xFFFFFFu);
    } while (v == 0 || sessions_.count(v));
    Session &s = sessions_[v];
    s.handle = v;
    s.kind = conn->role == Role::Management || conn->role == Role::Utility ? SessionKind::Master
                                                                           : SessionKind::Worker;
    s.reg = conn->reg;
    s.conn = conn;
    return v;
}

uint32_t HsmState::open_session(const std::shared_ptr<Registration> &reg, uint32_t mode) {
    // Bits 13-0 number the sessions of one application; 0 is no session.
    for (uint32_t n = 1; n < 0x4000; ++n) {
        uint32_t v = (reg->app_id & kAppMask) | n;
        // Takes the lowest free number, so a dropped session's handle may be given out again at
        // the next call. Application 0x4000 starts with 0x4001 and has room for 16383 sessions.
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

// Everything tied to the session's number must go with it: open_session reuses numbers, and a
// leftover context, object or authorized use would pass to the next session with that handle.
void HsmState::drop_session(uint32_t session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    drop_contexts_of(session);
    for (auto &[name, p] : partitions_)
        for (auto o = p.objects.begin(); o != p.objects.end();)
            o = !o->second.token && o->second.session == session ? p.objects.erase(o)
                                                                 : std::next(o);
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

// A worker borrows only while it is listed in its registration's workers and the master session
// still exists under the same registration. Otherwise it falls back to itself, and so to its own
// login.
Session *HsmState::login_holder(Session &s) {
    if (s.kind != SessionKind::Worker || !s.reg || !s.reg->workers.count(s.handle)) return &s;
    Session *master = find_session(s.reg->master_session);
    return master && master->reg == s.reg ? master : &s;
}

const Login *HsmState::login_of(Session &s) {
    Session *h = login_holder(s);
    return h->login ? &*h->login : nullptr;
}

// Expects the session login_holder returned, not a worker that borrows. The sessions and their
// session objects stay; only the login, contexts and authorized uses go.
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

// Returns handles by value, so callers can drop the sessions while they walk the list.
std::vector<uint32_t> HsmState::opened_sessions(const Registration *reg,
                                                const std::string &partition_name) const {
    std::vector<uint32_t> out;
    for (const auto &[handle, s] : sessions_) {
        if (s.kind != SessionKind::Opened || !s.reg || s.reg->partition != partition_name) continue;
        if (!reg || s.reg.get() == reg) out.push_back(handle);
    }
    return out;
}

uint64_t HsmState::alloc_context(uint32_t session) {
    // The node id sits above the counter so that two nodes never hand out
    // the same handle: a context asked for on the wrong node is unknown there.
    uint64_t h;
    // Node 1 with counter 1 gives 0x4000000000400. Multiplying by 1024 leaves bits 0-9 clear,
    // which is why the lookups below mask them off before searching.
    do {
        h = ((uint64_t{node_id_ & 0x1Fu} << 40) | (next_context_++ & 0xFFFFFFFFFFull)) *
            kContextStep;
    } while (h == 0 || h >= kContextLimit || contexts_.count(h));
    contexts_[h].session = session;
    return h;
}

uint32_t HsmState::context_session(uint64_t handle, const Registration &reg) const {
    auto it = contexts_.find(handle & ~(kContextStep - 1));
    if (it == contexts_.end()) return 0;
    auto s = sessions_.find(it->second.session);
    // A context counts as held only while its session exists and belongs to the asking
    // registration.
    return s != sessions_.end() && s->second.reg.get() == &reg ? it->second.session : 0;
}

void HsmState::free_context(uint64_t handle) {
    contexts_.erase(handle & ~(kContextStep - 1));
}

size_t HsmState::context_count(uint32_t session) const {
    size_t n = 0;
    for (const auto &[h, c] : contexts_) n += c.session == session;
    return n;
}

ResourceCounts HsmState::resource_counts() const {
    ResourceCounts n;
    for (const auto &[h, s] : sessions_) {
        n.opened_sessions += s.kind == SessionKind::Opened;
        // Counts logins held, so workers acting with a master's login add nothing.
        n.logged_in += s.login.has_value();
    }
    n.contexts = contexts_.size();
    for (const auto &[name, p] : partitions_)
        for (const auto &[number, o] : p.objects) n.session_objects += !o.token;
    return n;
}

uint32_t HsmState::count_des3_use(uint64_t key) {
    // A key not seen before starts at 0, so its first use returns 1.
    return ++des3_uses_[key & kNumberMask];
}

void HsmState::reset_des3_uses(uint64_t key) {
    des3_uses_.erase(key & kNumberMask);
}

void HsmState::set_context_secret(uint64_t handle, SecretBytes secret) {
    // With an unknown context the secret is dropped without a sign to the caller.
    auto it = contexts_.find(handle & ~(kContextStep - 1));
    if (it != contexts_.end()) it->second.secret = std::move(secret);
}

const SecretBytes *HsmState::context_secret(uint64_t handle) const {
    auto it = contexts_.find(handle & ~(kContextStep - 1));
    // An empty secret reads as none. The pointer is good until the context is freed.
    return it == contexts_.end() || it->second.secret.empty() ? nullptr : &it->second.secret;
}

std::shared_ptr<EngineContext> HsmState::context_engine(uint64_t handle) const {
    auto it = contexts_.find(handle & ~(kContextStep - 1));
    return it == contexts_.end() ? nullptr : it->second.engine;
}

void HsmState::drop_contexts_of(uint32_t session) {
    for (auto it = contexts_.begin(); it != contexts_.end();)
        it = it->second.session == session ? contexts_.erase(it) : std::next(it);
}

}  // namespace hsmsim

// The one model of a simulated node: partitions with their users and key
// objects, registrations (one per management handshake) with their nonces,
// the sessions of each registration with their logins, and the contexts of
// each session. Command handlers read and change it; it is touched only on
// the node's loop thread, and other threads reach it through the Node.
#ifndef HSMSIM_HSM_STATE_H
#define HSMSIM_HSM_STATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_state.h"
#include "sm_state.h"
#include "backup_state.h"
#include "conn_state.h"
#include "engine_context.h"
#include "key_object.h"
#include "quorum_state.h"
#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

constexpr uint32_t kSessionMask = 0x3FFFFFFF;
constexpr uint32_t kAppMask = 0x3FFFC000;  // the application part of a handle
constexpr uint64_t kContextLimit = uint64_t{1} << 56;
constexpr uint64_t kContextStep = 1024;

struct User {
    UserSpec spec;          // its id is set: given, or its place in the partition's list
    uint32_t failures = 0;  // wrong passwords since the last right one
    bool locked = false;
    Bytes mofn_key;       // the M-of-N public key registered for approvals
    bool pubkey = false;  // a public-key block came with its creation or password
    Bytes pubkey_block;   // that block (512 bytes): its key signs the user's second factor
    Bytes quorum_key;     // a 512-byte key block registered (9, flags 16) to sign approvals
    Bytes attributes;     // the last attribute template set (259), kept as it came
};

struct Partition {
    std::string name;
    uint32_t login_fail_limit = 20;
    std::vector<User> users;
    std::map<uint32_t, KeyObject> objects;  // by object number
    SecretBytes kek_master;                 // the master secret of the last KEK exchange (28)
    QuorumState quorum;
    PartitionSettings settings;
    PrivateData private_data;
    std::map<uint8_t, Bytes> trust_anchors;  // class 3 objects by id (13, 14)
    DigestVersion user_digest, key_digest;
    User *find(const std::string &user_name);
    User *find(uint16_t id);
    const User *find(uint16_t id) const;
};

// A user logged in on a session.
struct Login {
    uint32_t user_type = 0;
    std::string user;
};

// A key a user authorized for one use on one session.
struct AuthorizedUse {
    uint64_t key = 0;
    uint32_t session = 0;
    uint64_t context = 0;
};

// What one daemon (or direct client) handshake registered on this node.
struct Registration {
    uint64_t id = 0;
    uint64_t token = 0;   // daemon token given in the 0xF4 answer
    uint32_t app_id = 0;  // issued by the registration answer; 0 before
    std::string partition;
    uint8_t pek[32] = {};
    // The PEK the host derived from the last PEK exchange (29), which its
    // push (249) must carry.
    bool pek_derived = false;
    Bytes nonce;                  // issued by the registration answer
    Bytes login_nonce;            // the last one a login or a user authorization issued
    uint32_t master_session = 0;  // the management connection's e2e session
    bool master_authorized = false;
    std::map<uint32_t, int> workers;  // authorized worker session -> worker index
    std::vector<AuthorizedUse> authorized;
};

enum class SessionKind : uint8_t {
    Master,  // the management connection's e2e session
    Worker,  // a worker connection's e2e session
    Opened,  // opened by an open-session command
};

struct Session {
    uint32_t handle = 0;
    SessionKind kind = SessionKind::Opened;
    std::shared_ptr<Registration> reg;
    ConnState *conn = nullptr;  // e2e sessions: the connection that holds it
    uint32_t mode = 2;          // open-session mode (2: read-write)
    std::optional<Login> login;
    // A crypto officer's unlock by challenge (77, 76): the challenge issued
    // and for whom; once unlocked, the officer the session may only change
    // the password of.
    Bytes co_challenge;
    std::string co_challenge_user;
    std::string restricted_user;
};

class HsmState {
  public:
    // `user_kek`: the value of the AES-256 user KEK every partition holds
    // under handle 4.
    HsmState(uint32_t node_id, const std::string &own_partition,
             const std::vector<PartitionSpec> &partitions, const std::vector<uint8_t> &user_kek);

    uint32_t node_id() const { return node_id_; }

    // Administration (initialisation, configuration, audit log, dumps).
    AdminState admin;
    // The Secure Machine application's conversation.
    SmApp sm;
    const std::string &own_partition() const { return own_partition_; }
    bool has_partition(const std::string &name) const { return partitions_.count(name) != 0; }
    std::vector<Partition *> all_partitions();  // in name order
    void erase_partition(const std::string &name);
    // Wipes every partition, user, key, context and opened session but
    // `keep`, ends every login, and leaves the node's own partition empty.
    void zeroise(uint32_t keep);

    // Partitions and users. A partition no configuration named is made
    // empty (but for its user KEK) when first asked for.
    Partition &partition(const std::string &name);
    User *find_user(const std::string &partition, const std::string &user);

    // Key objects of a partition, found by the object number in bits 16-0
    // of a handle. New numbers are unique on the node and congruent to its
    // id modulo 32, so that the nodes of a cluster never hand out the same
    // one; 0 when none is left.
    KeyObject *find_object(const std::string &partition, uint64_t handle);
    uint32_t new_object_number();
    bool number_in_use(uint32_t number) const;
    KeyObject &store_object(const std::string &partition, KeyObject obj);
    void delete_object(const std::string &partition, uint32_t number);

    // Registrations.
    std::shared_ptr<Registration> create_registration(const std::string &partition);
    std::shared_ptr<Registration> find_by_token(uint64_t token) const;
    // Forgets the registration with its opened sessions and their contexts.
    void drop_registration(uint64_t token);
    uint32_t next_app_id();

    // e2e sessions: a fresh handle, unique on this node and below 2^30.
    uint32_t new_session(ConnState *conn);
    // Sessions opened by command: the registration's application part and a
    // free session number; 0 when the application has none left.
    uint32_t open_session(const std::shared_ptr<Registration> &reg, uint32_t mode);
    // Forgets a session of either kind with its login and contexts.
    void drop_session(uint32_t session);
    Session *find_session(uint32_t session);
    // The session when it belongs to `reg`; null for an unknown or foreign one.
    Session *find_session(uint32_t session, const Registration &reg);
    ConnState *find_session_conn(uint32_t session) const;
    // The session whose login `s` acts with: an authorized worker acts with
    // its master's, every other session with its own.
    Session *login_holder(Session &s);
    const Login *login_of(Session &s);
    // Ends the login `holder` holds; the contexts and authorizations of
    // every session acting with it go with it.
    void end_login(Session &holder);
    // Opened sessions of `reg` (all registrations when null) in `partition`.
    std::vector<uint32_t> opened_sessions(const Registration *reg,
                                          const std::string &partition) const;

    // Contexts: handles are multiples of 1024 below 2^56, unique on the node.
    uint64_t alloc_context(uint32_t session);
    // The session that holds `handle` (bits 0-9 ignored) when it belongs to
    // `reg`; 0 for an unknown or foreign context.
    uint32_t context_session(uint64_t handle, const Registration &reg) const;
    void free_context(uint64_t handle);
    size_t context_count(uint32_t session) const;
    ResourceCounts resource_counts() const;
    // A secret a command left in a context (ECDH); null when it has none.
    void set_context_secret(uint64_t handle, SecretBytes secret);
    const SecretBytes *context_secret(uint64_t handle) const;
    // The engine state of a context (null for an unknown one); shared, so
    // that a request keeps it while the context is freed.
    std::shared_ptr<EngineContext> context_engine(uint64_t handle) const;

    // 3DES uses of a key (counted by its number, bits 16-0) on this node:
    // the count after this use, and the fresh start a refresh (20, 241)
    // gives.
    uint32_t count_des3_use(uint64_t key);
    void reset_des3_uses(uint64_t key);

    // Key-backup keys and running backups and restores.
    BackupState &backup() { return backup_; }

  private:
    struct ContextEntry {
        uint32_t session = 0;
        SecretBytes secret;
        std::shared_ptr<EngineContext> engine = std::make_shared<EngineContext>();
    };
    void drop_contexts_of(uint32_t session);
    void add_user_kek(Partition &p);

    uint32_t node_id_;
    std::string own_partition_;
    uint64_t next_reg_ = 1;
    uint32_t next_app_ = 1;
    uint32_t next_session_ = 1;
    uint64_t next_context_ = 1;
    uint32_t next_object_ = 0;  // the last number handed out
    SecretBytes user_kek_;
    std::map<std::string, Partition> partitions_;
    std::map<uint64_t, std::shared_ptr<Registration>> by_token_;
    std::map<uint32_t, Session> sessions_;
    std::map<uint64_t, ContextEntry> contexts_;
    std::map<uint64_t, uint32_t> des3_uses_;
    BackupState backup_;
};

}  // namespace hsmsim

#endif

// Protocol state of a node: registrations (one per management connection's
// handshake), the state of each connection, and the node's registry that
// ties worker connections and e2e sessions to their registration. All of it
// is touched only on the node's loop thread.
#ifndef HSMSIM_SESSION_STATE_H
#define HSMSIM_SESSION_STATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "e2e_server.h"
#include "reorder_buffer.h"
#include "sim_types.h"

namespace hsmsim {

constexpr uint32_t kSessionMask = 0x3FFFFFFF;

// What one daemon handshake registered on this node.
struct Registration {
    uint64_t id = 0;
    uint64_t token = 0;   // daemon token given in the 0xF4 answer
    uint32_t app_id = 0;  // issued by the registration answer; 0 before
    std::string partition;
    uint8_t pek[32] = {};
    uint32_t master_session = 0;  // the management connection's e2e session
    bool master_authorized = false;
    std::map<uint32_t, int> workers;  // authorized worker session -> worker index
};

// Where a connection stands in its handshake.
enum class Stage : uint8_t {
    Fresh,        // nothing but pings yet
    VersionDone,  // management: version answered
    DetailsDone,  // management: 0xF4 answered
    Registered,   // management: 146 answered; worker: 0xF5 answered
    E2eInit,      // 'J' sent, 'C' expected
    E2eHello,     // 'D' sent, 'E' expected
    E2eReady,     // 'G' sent, records flow
};
constexpr uint32_t stage_bit(Stage s) {
    return 1u << static_cast<unsigned>(s);
}
constexpr uint32_t kAnyStage = 0xFFFFFFFFu;

struct ConnState {
    uint64_t id = 0;
    Role role = Role::Unknown;
    Stage stage = Stage::Fresh;
    int worker_index = -1;  // learned from the worker's authorize request
    std::shared_ptr<Registration> reg;
    std::unique_ptr<E2eServerSession> e2e;
    uint32_t session = 0;   // this connection's e2e session handle (v)
    ReorderBuffer inbox;    // request records of the current session
    uint64_t send_seq = 0;  // last response record number of the session
    size_t received = 0;    // messages received, pings included
    Bytes swap_held;        // a response record held back to go out after the next
    int handshakes = 0;     // outer TLS handshakes completed (renegotiations after the first)
};

// Registrations and sessions of one node.
class NodeRegistry {
  public:
    explicit NodeRegistry(uint32_t node_id) : node_id_(node_id) {}

    std::shared_ptr<Registration> create_registration(const std::string &partition);
    std::shared_ptr<Registration> find_by_token(uint64_t token) const;
    void drop_registration(uint64_t token);
    uint32_t next_app_id();

    // A fresh session handle, unique on this node and below 2^30.
    uint32_t new_session(ConnState *conn);
    void drop_session(uint32_t session);
    ConnState *find_session(uint32_t session) const;

  private:
    uint32_t node_id_;
    uint64_t next_reg_ = 1;
    uint32_t next_app_ = 1;
    uint32_t next_session_ = 1;
    std::map<uint64_t, std::shared_ptr<Registration>> by_token_;
    std::map<uint32_t, ConnState *> sessions_;
};

}  // namespace hsmsim

#endif

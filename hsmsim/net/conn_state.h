// Protocol state of one connection of a node: where it stands in its
// handshake, its e2e session and the registration it serves. Touched only on
// the node's loop thread.
#ifndef HSMSIM_CONN_STATE_H
#define HSMSIM_CONN_STATE_H

#include <cstdint>
#include <memory>

#include "e2e_server.h"
#include "reorder_buffer.h"
#include "sim_types.h"

namespace hsmsim {

struct Registration;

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
constexpr uint32_t kAfterRegister = stage_bit(Stage::Registered) | stage_bit(Stage::E2eInit) |
                                    stage_bit(Stage::E2eHello) | stage_bit(Stage::E2eReady);

struct ConnState {
    uint64_t id = 0;
    Role role = Role::Unknown;
    Stage stage = Stage::Fresh;
    int worker_index = -1;  // learned from the worker's authorize request
    std::shared_ptr<Registration> reg;
    std::unique_ptr<E2eServerSession> e2e;
    uint32_t session = 0;       // this connection's e2e session handle (v)
    ReorderBuffer inbox;        // request records of the current session
    uint64_t send_seq = 0;      // last response record number of the session
    size_t received = 0;        // messages received, pings included
    Bytes swap_held;            // a response record held back to go out after the next
    int handshakes = 0;         // outer TLS handshakes completed (renegotiations after the first)
    uint64_t client_value = 0;  // utility: the value its server-information request carried
    bool computing = false;     // a command waits for the engine; later messages but pings wait
};

}  // namespace hsmsim

#endif

// The HSM's command layer: one row per (message class, opcode, how it
// arrives) with the handshake stages it is allowed in, the step its faults
// are keyed by, and its handler. The dispatcher finds the row, enforces the
// stage and applies faults; handlers only build answers. New commands are
// new rows in a new table file, listed in command_table.cpp.
#ifndef HSMSIM_COMMAND_TABLE_H
#define HSMSIM_COMMAND_TABLE_H

#include <string>

#include "session_state.h"
#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

// What a handler may read and change.
struct CommandCtx {
    const NodeConfig &cfg;
    NodeRegistry &registry;
    ConnState &conn;
    const E2eServerContext &e2e_ctx;
    std::string violation;  // set when the peer broke the protocol (observed)
};

struct Request {
    const DaemonMsgHeader &hdr;
    const Bytes &data;           // plain: the body; e2e: the request data
    const PacketHeader *packet;  // e2e requests only
};

struct Answer {
    bool none = false;     // send nothing
    uint8_t msg_type = 0;  // 0: the request's class
    uint8_t e2e_msg = 0;   // plain answers: 0, or 1 for e2e handshake answers
    uint32_t status = 0;   // plain: header status; e2e: HSM status in the plaintext
    Bytes data;
    bool close = false;  // close the connection once answered
};

using Handler = void (*)(CommandCtx &, const Request &, Answer &);

enum class Via : uint8_t { Plain, E2e };
constexpr uint32_t kAnyOpcode = 0x10000;

// Row flags the dispatcher enforces.
constexpr uint32_t kOnlyManagement = 1u << 0;   // management connection only
constexpr uint32_t kNeedsAuthorized = 1u << 1;  // the connection's e2e session is authorized

struct CommandRow {
    uint8_t msg_type;
    uint32_t opcode;  // kAnyOpcode: the class alone decides
    Via via;
    uint32_t stages;  // stage_bit() of every stage the command may arrive in
    uint32_t flags;
    Step step;
    Handler handler;
};

// A table of rows; files that add commands export one.
struct CommandSpan {
    const CommandRow *rows;
    size_t count;
};
CommandSpan handshake_commands();
CommandSpan info_commands();

// The row for a message, or null when the HSM knows no such command.
const CommandRow *find_command(uint8_t msg_type, uint16_t opcode, Via via);

}  // namespace hsmsim

#endif

// The HSM's command layer: one row per (message class, opcode) with the ways
// it may arrive (plain, as an e2e record, or both), the handshake stages it is
// allowed in, the step its faults are keyed by, and its handler. The
// dispatcher finds the row, enforces the stage, normalises the request and
// applies faults; handlers read and change the node's model and build
// answers. New commands are new rows in a new table file, listed in
// command_table.cpp.
#ifndef HSMSIM_COMMAND_TABLE_H
#define HSMSIM_COMMAND_TABLE_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "hsm_state.h"
#include "request_view.h"
#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

// What a handler may read and change.
struct CommandCtx {
    const NodeConfig &cfg;
    HsmState &state;
    ConnState &conn;
    const E2eServerContext &e2e_ctx;
    std::string violation;            // set when the peer broke the protocol (observed)
    std::string acted;                // what the command acted on, when tests need it (observed)
    const NodePeers *node = nullptr;  // the node the command arrived at (none in unit harnesses)
    // A long computation may leave the loop thread (a node does; unit
    // harnesses compute in place). The handler hands it off in its answer
    // and runs again with the result here.
    bool may_compute_apart = false;
    std::optional<PKey> computed = std::nullopt;
};

struct Request {
    const DaemonMsgHeader &hdr;
    const Bytes &data;  // request-body rows: the inputs end to end; others: the body
    RequestView view;   // request-body rows and e2e records
};

struct Answer {
    bool none = false;     // send nothing
    uint8_t msg_type = 0;  // 0: the request's class
    uint8_t e2e_msg = 0;   // plain answers: 0, or 1 for e2e handshake answers
    uint32_t status = 0;   // plain: header status; e2e: HSM status in the plaintext
    Bytes data;
    bool close = false;                  // close the connection once answered
    std::chrono::milliseconds delay{0};  // answer this much later (a slow command)
    // Set instead of an answer: the key to make away from the loop thread,
    // as the HSM's engine does while its network side goes on answering.
    std::function<PKey()> compute;
};

using Handler = void (*)(CommandCtx &, const Request &, Answer &);

// Fails an answer: the status in the answer's status and, big-endian, in the
// first word of `len` zero bytes, where the reply word stands.
void fail(Answer &a, size_t len, uint32_t status);

// How a command may arrive; a row may take both.
enum class Via : uint8_t { Plain = 1, E2e = 2, Both = 3 };
constexpr uint32_t kAnyOpcode = 0x10000;
// Rows of every request class of their message class; a row that names its
// request class wins over them (classes 7 and 8 travel as 'W' like the
// crypto engine's requests).
constexpr uint32_t kAnyClass = 0x10000;

// Row flags the dispatcher enforces.
constexpr uint32_t kOnlyManagement = 1u << 0;   // management connection only
constexpr uint32_t kNeedsAuthorized = 1u << 1;  // e2e records: the session is authorized
constexpr uint32_t kRequestBody = 1u << 2;      // plain arrivals carry an ordinary request body
constexpr uint32_t kAlsoUtility = 1u << 3;      // with kOnlyManagement: the utility's too
constexpr uint32_t kOnlyUtility = 1u << 4;      // the management utility's channel only
// The utility may send it again, on a registered connection, once the
// partition is zeroized or an initialisation has ended.
constexpr uint32_t kUtilityAfterZeroize = 1u << 6;
// Crypto-engine rows keyed by the major code (the low 7 bits) alone: the
// minor flags above the DMA bit are the handler's to read.
constexpr uint32_t kMajorCode = 1u << 7;

struct CommandRow {
    uint8_t msg_type;
    uint32_t opcode;  // kAnyOpcode: the class alone decides
    Via via;
    uint32_t stages;  // stage_bit() of every stage the command may arrive in
    uint32_t flags;
    Step step;
    Handler handler;
    uint32_t req_class = kAnyClass;
};

// A row of the request families: an ordinary request body that may come
// plain or as an e2e record (then on an authorized session), from the
// registration on.
constexpr CommandRow request_row(uint8_t msg_type, uint16_t opcode, Handler handler) {
    return {.msg_type = msg_type,
            .opcode = opcode,
            .via = Via::Both,
            .stages = kAfterRegister,
            .flags = kRequestBody | kNeedsAuthorized,
            .step = Step::AnyRequest,
            .handler = handler};
}

// The same for one request class.
constexpr CommandRow class_request_row(uint8_t msg_type, uint16_t req_class, uint16_t opcode,
                                       Handler handler) {
    CommandRow r = request_row(msg_type, opcode, handler);
    r.req_class = req_class;
    return r;
}

// A row of one request class keyed by the major code alone.
constexpr CommandRow major_request_row(uint8_t msg_type, uint16_t req_class, uint16_t major,
                                       Handler handler) {
    CommandRow r = class_request_row(msg_type, req_class, major, handler);
    r.flags |= kMajorCode;
    return r;
}

// A table of rows; files that add commands export one.
struct CommandSpan {
    const CommandRow *rows;
    size_t count;
};
CommandSpan handshake_commands();
CommandSpan info_commands();
CommandSpan session_commands();
CommandSpan login_commands();
CommandSpan notice_commands();
CommandSpan context_commands();
CommandSpan keygen_commands();
CommandSpan key_attr_commands();
CommandSpan key_object_commands();
CommandSpan key_find_commands();
CommandSpan key_use_commands();
CommandSpan key_transfer_commands();
CommandSpan resource_commands();
CommandSpan derive_commands();
CommandSpan kek_commands();
CommandSpan user_commands();
CommandSpan token_commands();
CommandSpan co_unlock_commands();
CommandSpan backup_commands();
CommandSpan restore_commands();
CommandSpan kbk_commands();
CommandSpan wrap_commands();
CommandSpan crypto_rsa_commands();
CommandSpan crypto_ecc_commands();
CommandSpan crypto_sign_commands();
CommandSpan crypto_aead_commands();
CommandSpan crypto_tls_commands();
CommandSpan crypto_commands();
CommandSpan hash_mac_commands();
CommandSpan decrypt_encrypt_commands();
CommandSpan admin_commands();
CommandSpan partition_commands();
CommandSpan audit_commands();
CommandSpan dump_commands();
CommandSpan image_commands();
CommandSpan cert_commands();
CommandSpan clone_commands();
CommandSpan sm_commands();

// The opcode a row is keyed by: for the crypto-engine classes ('W', 'q')
// the opcode word without its DMA bit (bit 7), which only says how the
// data travels; every other class's opcode as it comes.
uint16_t row_opcode(uint8_t msg_type, uint16_t opcode);

// A session acts logged in: its own or its master's login, or any session
// of a registration while the node counts registrations as logged in.
bool acts_logged_in(CommandCtx &ctx, Session &s);

// The row for a message, or null when the HSM knows no such command: a row
// of the request's class first, else one of any class. Rows of the engine
// classes match the opcode word without its DMA bit either way.
const CommandRow *find_command(uint8_t msg_type, uint16_t opcode, Via via, uint16_t req_class = 0);

}  // namespace hsmsim

#endif

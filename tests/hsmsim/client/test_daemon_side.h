// Test-only daemon side of the server handshake, written from the message
// tables. Every step is a request and a check of its answer, so tests can run
// a handshake up to a step and look at that step's raw answer. One thread
// uses a Channel.
#ifndef HSMSIM_TEST_DAEMON_SIDE_H
#define HSMSIM_TEST_DAEMON_SIDE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_conn.h"
#include "test_e2e_client.h"

namespace simtest {

// One server connection with its e2e session.
struct Channel {
    TestConn conn;
    std::unique_ptr<E2eClient> e2e;
    uint32_t session = 0;  // the e2e session handle from 'J'
    uint64_t send_seq = 0;
    uint64_t recv_seq = 1;
    Bytes next_flight;  // the client's 'E' flight, made from 'D'
};

// What the handshake learned.
struct MgmtInfo {
    uint8_t version[8] = {};
    std::string partition;
    uint32_t node_id = 0, zone_id = 0;
    uint8_t pek[32] = {};
    uint8_t token[8] = {};
    uint32_t app_id = 0;
    Bytes nonce;
    std::string firmware;
    std::string label, serial;  // HSM information texts at 20 and 102
    uint8_t fips = 0, awpay = 0;
};

// An e2e answer as received and decrypted.
struct E2eAnswer {
    DaemonMsgHeader hdr{};
    uint64_t seq = 0;
    uint32_t status = 0;
    Bytes data;
};

// Request header as the daemon sends its own requests: inconn -1.
DaemonMsgHeader request_header(uint8_t msg_type, uint16_t opcode, uint32_t req_id = 0);

// Registration body: request part (parameters 32 and 152), one input and
// one output descriptor, the 32-byte input for `partition`.
Bytes registration_body(const std::string &partition, uint16_t nonce_size);

// Encrypts one request on the channel's session (packet session = the
// channel's unless `session` is given; parameters = the data size and
// `rlen`, as the request builders set them); `record_out` gets the message
// instead of the connection.
bool send_request(Channel &ch, DaemonMsgHeader hdr, uint16_t req_class, uint16_t rlen,
                  const Bytes &data, std::string *err, Bytes *record_out = nullptr,
                  uint32_t session = 0);
// The same with every packet field given (session 0: the channel's) and,
// when given, the key handle in the record's extra block.
bool send_packet(Channel &ch, DaemonMsgHeader hdr, PacketFields f, const Bytes &data,
                 std::string *err, Bytes *record_out = nullptr,
                 const uint64_t *extra_key_handle = nullptr);
// Decrypts an e2e answer; its sequence number must be the next expected.
bool open_answer(Channel &ch, const TestMsg &m, E2eAnswer *out, std::string *err);
bool read_answer(Channel &ch, E2eAnswer *out, std::string *err,
                 milliseconds timeout = milliseconds(5000));

// One handshake step: `send` writes the request on its channel; the answer
// comes on `answer_on`; `take` checks it as the daemon would.
struct HsStep {
    const char *name;
    Channel *answer_on;
    std::function<bool(std::string *)> send;
    std::function<bool(const TestMsg &, std::string *)> take;
};

HsStep version_step(Channel &ch, MgmtInfo *info);
HsStep details_step(Channel &ch, MgmtInfo *info);
HsStep register_step(Channel &ch, MgmtInfo *info, uint16_t nonce_size = 32);
HsStep init_step(Channel &ch, const MgmtInfo *info, bool master, const E2eClientConfig &cfg);
HsStep hello_step(Channel &ch);
HsStep finish_step(Channel &ch);
// Authorizes `target`'s session with `mgmt`'s (req_id -1 for the master).
HsStep authorize_step(Channel &mgmt, Channel &target, uint32_t req_id);
HsStep hsm_info_step(Channel &ch, MgmtInfo *info);
HsStep partition_info_step(Channel &ch, Channel &mgmt, MgmtInfo *info);
HsStep worker_init_step(Channel &ch, const MgmtInfo *info);

std::vector<HsStep> management_steps(Channel &mgmt, const E2eClientConfig &cfg, MgmtInfo *info);
// `seen` receives the worker's own partition information.
std::vector<HsStep> worker_steps(Channel &mgmt, Channel &worker, int index,
                                 const E2eClientConfig &cfg, const MgmtInfo *info, MgmtInfo *seen);

bool run_step(const HsStep &s, std::string *err);
bool run_steps(const std::vector<HsStep> &steps, std::string *err);

// The whole handshakes on connected channels.
bool management_handshake(Channel &mgmt, const E2eClientConfig &cfg, MgmtInfo *info,
                          std::string *err);
bool worker_handshake(Channel &mgmt, Channel &worker, int index, const E2eClientConfig &cfg,
                      const MgmtInfo &info, std::string *err);

}  // namespace simtest

#endif

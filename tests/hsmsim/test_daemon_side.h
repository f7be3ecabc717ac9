// Test-only daemon side of the server handshake, step by step: version,
// 0xF4, registration, the e2e handshake, authorize, HSM and partition
// information on the management connection; 0xF5 and the same e2e steps on
// worker connections. Each step returns false with the reason, so tests can
// stop at the step a fault targets. One thread uses a Channel.
#ifndef HSMSIM_TEST_DAEMON_SIDE_H
#define HSMSIM_TEST_DAEMON_SIDE_H

#include <memory>
#include <string>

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
};

// What the management handshake learned.
struct MgmtInfo {
    uint8_t version[8] = {};
    std::string partition;
    uint32_t node_id = 0, zone_id = 0;
    uint8_t pek[32] = {};
    uint8_t token[8] = {};
    uint32_t app_id = 0;
    Bytes nonce;
    std::string firmware;
    uint8_t fips = 0, awpay = 0;
};

// An e2e answer as received.
struct E2eAnswer {
    DaemonMsgHeader hdr{};
    uint64_t seq = 0;
    uint32_t status = 0;
    Bytes data;
};

// Request header as the daemon sends its own requests: inconn -1.
DaemonMsgHeader request_header(uint8_t msg_type, uint16_t opcode, uint32_t req_id = 0);

// Encrypts one request (class 0 'V' unless the header says otherwise) on
// the channel's session; `record_out` gets the message instead of sending.
bool send_request(Channel &ch, DaemonMsgHeader hdr, uint16_t req_class, uint16_t rlen,
                  const Bytes &data, std::string *err, Bytes *record_out = nullptr,
                  uint32_t session_override = 0);
// Reads the next e2e answer and decrypts it in sequence.
bool read_answer(Channel &ch, E2eAnswer *out, std::string *err,
                 milliseconds timeout = milliseconds(5000));
// Decrypts an e2e answer already read.
bool open_answer(Channel &ch, const TestMsg &m, E2eAnswer *out, std::string *err);

bool do_version(Channel &ch, MgmtInfo *info, std::string *err);
bool do_details(Channel &ch, MgmtInfo *info, std::string *err);
bool do_register(Channel &ch, MgmtInfo *info, std::string *err, uint16_t nonce_size = 32);
bool do_e2e(Channel &ch, uint32_t app_id, bool master, const E2eClientConfig &cfg,
            std::string *err);
bool do_authorize(Channel &mgmt, uint32_t master, uint32_t session, uint32_t req_id,
                  std::string *err);
bool do_hsm_info(Channel &ch, MgmtInfo *info, std::string *err);
bool do_partition_info(Channel &ch, uint32_t master, const std::string &name, MgmtInfo *info,
                       std::string *err);
bool do_worker_init(Channel &ch, const MgmtInfo &info, std::string *err);

// The whole management handshake on a connected channel.
bool management_handshake(Channel &mgmt, const E2eClientConfig &cfg, MgmtInfo *info,
                          std::string *err);
// The whole handshake of worker `index` on a connected channel.
bool worker_handshake(Channel &mgmt, Channel &worker, int index, const E2eClientConfig &cfg,
                      const MgmtInfo &info, std::string *err);

}  // namespace simtest

#endif

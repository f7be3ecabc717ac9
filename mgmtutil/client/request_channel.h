// The request channel: one request to one server and the matching answer,
// plain or end to end, for raw messages and for the SDK's request records
// (through the direct build's hook). Shell thread; each exchange runs under
// the server's mutex.
#ifndef AMBERW_REQUEST_CHANNEL_H
#define AMBERW_REQUEST_CHANNEL_H

#include <cstdint>
#include <vector>

#include "server_conn.h"
#include "zym2_msg.h"

namespace amberw {

using Bytes = std::vector<uint8_t>;

struct CommandContext {
    ServerConn *server;
    int use_e2e;
};
extern CommandContext cmd_ctx;

constexpr int kModeRecord = 0, kModeRaw = -1;
constexpr uint8_t kRawPing = 3, kRawVersion = 11, kRawStatus = 35, kRawClusterInfo = 39,
                  kRawServerInfo = 244;
constexpr uint32_t kInvalidArgs = 0x4000021c;

uint32_t kst_mgmt_common_request_handler(uint32_t dev, uint32_t flag, void *req);

int server_do_op(ServerConn *s, void *msg, int mode, int use_e2e, uint32_t raw_len, Bytes *body,
                 uint8_t cls, uint16_t opcode, int timeout_ms, DaemonMsgHeader *hdr_out);
int server_send_request(ServerConn *s, void *msg, int mode, int use_e2e, uint32_t raw_len);
int server_read_response(ServerConn *s, Bytes *body, uint8_t cls, uint16_t opcode, int use_e2e,
                         int timeout_ms, DaemonMsgHeader *hdr_out);
int e2e_decrypt_response(ServerConn *s, DaemonMsgHeader *hdr, const uint8_t *record, size_t len,
                         Bytes *body);
int getClusterInfo(ServerConn *s, ClusterInfo *out);
int getServerStatus(ServerConn *s);

// Message class of a request class: 0 'V', 9 'X', 2 'Y', any other 'W'.
uint8_t class_char(uint16_t req_class);
// The daemon_flags byte of a record sent to `s` (bit 1 only on plain).
uint8_t request_daemon_flags(const ServerConn *s, const ApiRequest *req, bool e2e);
// A plain request record as it goes on the wire: header, fixed part,
// descriptors and inputs; empty when the body does not fit the header's
// 16-bit length.
Bytes build_plain_request(const ServerConn *s, const ApiRequest *req);
// The end-to-end plaintext of a record and its two expected answer sizes;
// 0 or -1 after the reason was printed.
int build_e2e_packet(const ApiRequest *req, uint32_t session_handle, Bytes *packet, uint32_t *rlen1,
                     uint32_t *rlen2);
// A raw message: header of `cls` with the body's length, then the body.
Bytes raw_message(uint8_t cls, const uint8_t *body, uint16_t len, uint16_t out_len = 0,
                  uint8_t e2e_msg = 0);

}  // namespace amberw

#endif

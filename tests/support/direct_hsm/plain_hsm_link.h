// Test peer of a simulated node for direct-build requests: one connection
// that runs the version and 0xF4 exchanges, then carries request records as
// plain requests (serialised by the SDK's codec) and scatters the answers
// into their outputs. One thread uses a link; the hook that forwards the
// direct build's requests to it is in direct_hsm_hook.h.
#ifndef AW_PLAIN_HSM_LINK_H
#define AW_PLAIN_HSM_LINK_H

#include <string>

#include "test_conn.h"
#include "zym2_msg.h"

namespace aw::directhsm {

using simtest::Bytes;

// What the node told the link: from the 0xF4 answer, and from the last
// registration (146) answer that went through it.
struct LinkInfo {
    std::string partition;
    uint32_t node_id = 0;
    uint8_t pek[32] = {};
    uint32_t app_id = 0;
    Bytes nonce;  // the registration nonce, as the registration answer gives it
};

class PlainHsmLink {
  public:
    // Connects to the node on `port` and runs the version and 0xF4 exchanges.
    bool connect(uint16_t port, const simtest::ClientTls &tls, std::string *err);
    void close() { conn_.close(); }

    // Sends `req` as a plain request (header `sess_handle` = the record's
    // handle, `inconn` all ones) and waits for the answer of the same class
    // and opcode: its status goes into `req->status`, its payload into the
    // outputs. 0, or 0x40000042 (not sent), 0x40000045 (no answer),
    // 0x4000004b (an answer to something else), or the codec's refusal.
    StatusCode exchange(ApiRequest *req);

    // The management utility's records leave the attestation byte zero; a
    // test of attested answers sends it as the client build does.
    void send_attestation_byte(bool on) { attest_ = on; }

    const LinkInfo &info() const { return info_; }
    simtest::TestConn &conn() { return conn_; }

  private:
    void note_registration(const ApiRequest &req);
    simtest::TestConn conn_;
    LinkInfo info_;
    bool attest_ = false;
};

}  // namespace aw::directhsm

#endif

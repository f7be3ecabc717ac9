// Test-only request records of the session, login and context commands,
// laid out from the request tables (not from the SDK's builders), and their
// run as an e2e record on a daemon-side channel. A record owns its buffers;
// one thread uses it.
#ifndef HSMSIM_TEST_REQUESTS_H
#define HSMSIM_TEST_REQUESTS_H

#include <string>
#include <vector>

#include "test_daemon_side.h"
#include "zym2_msg.h"

namespace simtest {

struct TestRequest {
    ApiRequest req{};
    std::vector<Bytes> in;
    std::vector<Bytes> out;

    // Points the record at its buffers and sets counts, lengths and the
    // descriptor words (dlen = param1 = inputs, rlen = param2 = outputs).
    void bind();
    Bytes data() const;  // the inputs end to end
    uint32_t reply_word() const;
    // The result as every builder orders it: a transport error, else the
    // status, else the reply word.
    uint32_t result(uint32_t transport) const;
};

// Registration (146) for `partition`, as the registration tables lay it out.
TestRequest registration_request(const std::string &partition, uint16_t nonce_size);

// Open session: 36 (20-byte reply, 52 with `extra`) or 261 (24-byte reply).
TestRequest open_session_request(uint32_t app_handle, const Bytes &nonce, uint16_t opcode = 36,
                                 bool extra = false);
// Close session: a 4-byte nonce inline, any other in a nonce element.
TestRequest close_session_request(uint32_t session, const Bytes &nonce);
TestRequest close_all_request(uint32_t handle);
TestRequest session_info_request(uint32_t session);
TestRequest partition_sessions_request(uint32_t session, const std::string &partition);
// Login (13): user type 4 goes as 1 with flag 0x40, as does any login with a
// second-factor block; the password area is padded to 484 bytes.
TestRequest login_request(uint32_t session, uint32_t user_type, const std::string &user,
                          const Bytes &block, const Bytes *factor = nullptr);
TestRequest logout_request(uint32_t session);
TestRequest authorize_user_request(uint32_t session, const std::string &user, const Bytes &block,
                                   uint64_t key, uint64_t context, const Bytes &nonce,
                                   const Bytes *signature = nullptr, uint8_t flag_byte = 0x40);
// Class-2 context requests: allocate (1) and free (2) carry no body.
TestRequest context_request(uint16_t opcode, uint32_t session, uint64_t context);
TestRequest premaster_request(uint32_t session, uint64_t context, uint8_t major, uint8_t minor);
// Any request with no body but the reply size (unsupported commands).
TestRequest bare_request(uint16_t opcode, uint32_t session, uint32_t reply_len);

// The returned login nonce of a login or user authorization reply.
Bytes returned_nonce(const TestRequest &r);

// Runs `r` as an e2e record on `ch` (packet session: the channel's) and
// scatters the answer into its outputs; the result as result() gives it, or
// 0x40000045 when no answer came (`err` says why).
uint32_t run_e2e(Channel &ch, TestRequest &r, std::string *err);

}  // namespace simtest

#endif

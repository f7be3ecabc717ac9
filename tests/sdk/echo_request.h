// A small ordinary request for transport tests: one input and one output of
// the same size, which the fake daemon answers with the input itself.
#ifndef ECHO_REQUEST_H
#define ECHO_REQUEST_H

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "zym2_api.h"
#include "zym2_client.h"

// An ordinary request with one input and one output of the same size; the
// fake daemon echoes the input into the output.
struct EchoRequest {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    ApiRequest req{};

    explicit EchoRequest(const std::string &text, uint32_t sess = 0)
        : in(text.begin(), text.end()), out(text.size(), 0) {
        req.opcode = 0x41;
        req.req_class = 4;
        req.sess_handle = sess;
        req.timeout_s = 10;
        req.n_in = 1;
        req.in_ptr[0] = in.data();
        req.in_size[0] = static_cast<uint32_t>(in.size());
        req.n_out = 1;
        req.out_ptr[0] = out.data();
        req.out_size[0] = static_cast<uint32_t>(out.size());
    }

    StatusCode send(uint32_t nonblocking = 0) {
        return kxm_amberward_cli_send_daemon(&req, CALL_REQUEST, nonblocking, nullptr, nullptr);
    }
    std::string answer() const { return std::string(out.begin(), out.end()); }
};

// Polls a non-blocking request until it is no longer pending (or a
// generous limit passes); its last status.
inline StatusCode poll_until_done(uint32_t id) {
    StatusCode st = ZYM2_ERR_REQUEST_PENDING;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (st == ZYM2_ERR_REQUEST_PENDING && std::chrono::steady_clock::now() < until) {
        st = Zym2CheckForCompletionCommon(id);
        if (st == ZYM2_ERR_REQUEST_PENDING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return st;
}

#endif

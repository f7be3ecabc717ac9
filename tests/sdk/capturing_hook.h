// A direct-build request hook that records every request it is handed and
// answers from a script (transport result, header status, reply payload
// scattered over the outputs), and a pause that only counts. A fixture
// installs both and removes them again.
#ifndef CAPTURING_HOOK_H
#define CAPTURING_HOOK_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "msg_codec.h"
#include "request_capture.h"
#include "request_frame.h"
#include "session_cases.h"

struct Answer {
    StatusCode rc = 0;
    uint32_t status = 0;
    Bytes payload;  // the reply payload; empty: the outputs are left as they are
};

inline Answer reply_word(uint32_t word, Bytes rest = {}) {
    Answer a;
    a.payload = Layout(4).be32(0, word);
    a.payload.insert(a.payload.end(), rest.begin(), rest.end());
    return a;
}

struct HookLog {
    std::vector<Captured> sent;
    std::vector<uint32_t> ids;
    std::deque<Answer> script;
    Answer usual = reply_word(0);
    uint32_t next_id = 0x40000100;
    uint32_t slept_ms = 0;
    uint32_t pauses = 0;
    // Lower each output's size to what the answer delivered (nothing, for
    // an empty successful answer), as the transports do.
    bool lower_sizes = false;
};

inline HookLog &hook_log() {
    static HookLog log;
    return log;
}

inline StatusCode capturing_hook(uint32_t, uint32_t call_type, void *block) {
    if (call_type != 0) return 7;  // as the management utility's handler
    HookLog &log = hook_log();
    auto *req = static_cast<ApiRequest *>(block);
    log.sent.push_back(capture_request(*req));
    Answer a = log.usual;
    if (!log.script.empty()) {
        a = log.script.front();
        log.script.pop_front();
    }
    req->req_id = log.next_id++;
    log.ids.push_back(req->req_id);
    req->status = a.status;
    if (log.lower_sizes && (!a.payload.empty() || a.status == 0))
        zym2_scatter_reply(a.payload.data(), a.payload.size(), req->out_ptr, req->out_size,
                           req->out_size, req->n_out);
    else if (!a.payload.empty())
        zym2_scatter_reply(a.payload.data(), a.payload.size(), req->out_ptr, req->out_size, nullptr,
                           req->n_out);
    return a.rc;
}

// The serveridx bits a client-build message of the last request handed to
// serialising_hook carried (the thread's token flags); 0xEE until one came.
inline uint8_t g_serveridx = 0xEE;
// A hook that makes each request's client-build message, keeps its
// serveridx and answers success.
inline StatusCode serialising_hook(uint32_t, uint32_t, void *block) {
    auto *req = static_cast<ApiRequest *>(block);
    SerializeSpec spec = zym2_spec_client_request(0, 0, nullptr, req, nullptr);
    uint8_t *msg = nullptr;
    size_t len = 0;
    if (zym2_serialize_request(req, &spec, &msg, &len) != 0) return 0x4000004a;
    DaemonMsgHeader h;
    std::memcpy(&h, msg, sizeof h);
    g_serveridx = h.serveridx;
    std::free(msg);
    req->status = 0;
    return 0;
}

inline void counting_pause(uint32_t ms) {
    hook_log().slept_ms += ms;
    ++hook_log().pauses;
}

class HookTest : public testing::Test {
  protected:
    void SetUp() override {
        hook_log() = HookLog{};
        kst_mgmt_request_handler_func_pointer = capturing_hook;
        zym2::sleep_ms = counting_pause;
        cases::store_app_nonce();
    }
    void TearDown() override {
        kst_mgmt_request_handler_func_pointer = nullptr;
        zym2::sleep_ms = saved_pause_;
    }
    HookLog &log() { return hook_log(); }
    void answer(Answer a) { log().script.push_back(std::move(a)); }
    std::vector<Captured> &sent() { return log().sent; }

    static std::string captured_stdout() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

  private:
    void (*saved_pause_)(uint32_t) = zym2::sleep_ms;
};

#endif

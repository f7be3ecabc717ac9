// One worker's record for a test type, filled as the harness fills it, and
// one blocking or non-blocking operation of the type on it: what the road
// tests run each type's four functions with.
#ifndef PERFTOOL_TEST_ROAD_RECORD_H
#define PERFTOOL_TEST_ROAD_RECORD_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "perf_records.h"
#include "perf_settings.h"
#include "test_common.h"
#include "worker_loops.h"
#include "zym2_sessions.h"

namespace perftest {

// Holds one worker's record and its type's function table, so a test can drive a single operation
// without the harness's threads. Construction copies the run's parameters and the shared session
// and keys, so those must be set up first. Then init() must succeed before run(), and output()
// reads what the last run left; the destructor finalizes.
class OneWorker {
  public:
    OneWorker(uint32_t type, const perftool::RunParams &p, uint32_t non_blocking = 0) {
        const perftool::RunShared &r = perftool::run_shared();
        t_.session = perftool::settings().main_session_handle;
        t_.packet_size = p.packet_size;
        t_.key_size = p.key_size;
        t_.modulus_size = p.modulus_size;
        t_.nonce_length = p.nonce_length;
        t_.aad_length = p.aad_length;
        t_.tag_length = p.tag_length;
        t_.hash_length = p.hash_length;
        t_.public_key = r.Public;
        t_.private_key = r.Private;
        t_.sym_key = r.SymKey;
        t_.curve = p.curve;
        t_.cipher_mode = p.cipher_mode;
        t_.mac_operation = p.mac_operation;
        t_.type = type;
        t_.non_blocking = non_blocking;
        t_.hash_type = p.hash_type;
        t_.run_word = p.run_word;
        // The record points into this object's own arrays, so the object must stay at one address
        // while the record is in use.
        t_.outputs = own_;
        t_.request_slots = slots_;
        perftool::get_test_func(type, &ops_);
    }
    ~OneWorker() {
        // Finalize is skipped unless init returned 0.
        if (initialized_ && ops_.finalize) ops_.finalize(&t_);
    }
    bool init() {
        initialized_ = ops_.init && ops_.init(&t_) == 0;
        return initialized_;
    }
    // One operation, collected when non-blocking: its status.
    StatusCode run() {
        if (!t_.non_blocking) return ops_.run(&t_, 0, nullptr);
        // Only one request is in flight at a time, so slot 0 serves every call, and output() then
        // reads that slot's buffers.
        t_.outputs = slots_[0].outputs;
        uint32_t id = 0;
        StatusCode rc = ops_.run(&t_, 1, &id);
        // Any status but pending means there is no request to collect.
        if (rc != perftool::kPending) return rc;
        ResultEntry e{id, perftool::kPending, 0};
        // 2000 polls 10 ms apart wait roughly 20 s; a request still unfinished then returns
        // kPending.
        for (int i = 0; i < 2000 && e.status == perftool::kPending; ++i) {
            uint32_t done = 0;
            EXPECT_EQ(Zym2GetAllResults(0, &e, sizeof e, &done), 0u);
            if (e.status == perftool::kPending) usleep(10000);
        }
        return e.status;
    }
    std::vector<uint8_t> output(int i) const {
        const uint8_t *o = t_.outputs[i];
        return std::vector<uint8_t>(o, o + t_.output_lengths[i]);
    }
    template <typename State>
    State &state() {
        // The cast is unchecked: State must be the type that init stored.
        return *static_cast<State *>(t_.state);
    }
    perftool::TestThreadCtx &record() { return t_; }

  private:
    perftool::TestThreadCtx t_;
    perftool::TestOps ops_;
    uint8_t *own_[perftool::kMaxOutputs] = {};
    perftool::RequestSlot slots_[perftool::kSlotsPerWorker];
    bool initialized_ = false;
};

}  // namespace perftest

#endif

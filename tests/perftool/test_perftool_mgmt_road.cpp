// The management tests' functions through the SDK, the real daemon and one
// simulated node: information calls, key generation and import with the
// key list emptied after the run, the record workers' contexts, and the
// login test leaving the session logged in.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "daemon_road.h"
#include "output_capture.h"
#include "perf_settings.h"
#include "road_record.h"
#include "tests_mgmt.h"
#include "tests_tls.h"
#include "zym2_keys.h"

using namespace perftool;
using namespace perftest;

namespace {

constexpr StatusCode kPartialSuccess = 0x30000081;

class PerftoolMgmtRoad : public roadtest::DaemonRoad {
  protected:
    void SetUp() override {
        DaemonRoad::SetUp();
        settings().main_session_handle = s_;
        std::strcpy(settings().pUserName, roadtest::kUser);
        std::strcpy(settings().pUserPswd, roadtest::kPassword);
    }
    // The handles on the key list, in order.
    static std::vector<uint64_t> listed() {
        std::vector<uint64_t> out;
        for (KeyHandleNode *n = keyhandle_list.next; n != &keyhandle_list; n = n->next)
            out.push_back(n->key_handle);
        return out;
    }
};

TEST_F(PerftoolMgmtRoad, InformationAndRandomRuns) {
    RunParams p;
    p.service_number = 4;
    for (uint32_t type : {34u, 35u, 36u}) {
        OneWorker w(type, p);
        w.record().service_number = p.service_number;
        OutputCapture quiet;
        EXPECT_EQ(w.run(), 0u) << type << quiet.text();
    }
    OneWorker w(16, p);
    ASSERT_TRUE(w.init());
    ASSERT_EQ(w.run(), 0u);
    std::vector<uint8_t> first = w.output(0);
    ASSERT_EQ(w.run(), 0u);
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_NE(first, w.output(0));
    EXPECT_NE(first, std::vector<uint8_t>(1024, 0));
}

TEST_F(PerftoolMgmtRoad, KeyGenerationAndImportLeaveNoKey) {
    struct Row {
        uint32_t type;
        int32_t key_type;
        uint32_t key_size, modulus;
        size_t keys;
    } rows[] = {
        {32, 31, 128, 0, 1}, {32, 21, 192, 0, 1}, {32, 0, 0, 2048, 2}, {33, 31, 128, 0, 1},
        {33, 31, 256, 0, 1}, {33, 21, 192, 0, 1}, {33, 0, 0, 2048, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " key type " << r.key_type);
        RunParams p;
        p.modulus_size = r.modulus;
        OneWorker w(r.type, p);
        w.record().key_type = r.key_type;
        w.record().key_size = r.key_size;
        OutputCapture out;
        for (int i = 0; i < 2; ++i) {
            StatusCode rc = w.run();
            EXPECT_TRUE(rc == 0 || rc == kPartialSuccess) << rc << out.text();
        }
        std::vector<uint64_t> keys = listed();
        ASSERT_EQ(keys.size(), 2 * r.keys);
        EXPECT_EQ(std::set<uint64_t>(keys.begin(), keys.end()).size(), keys.size());
        delete_listed_keys();
        EXPECT_TRUE(listed().empty());
        for (uint64_t k : keys) EXPECT_NE(Zym2DeleteKey(s_, k), 0u) << "key " << k << " left";
    }
    // A key type the tests do not make.
    OneWorker w(32, RunParams{});
    w.record().key_type = 16;
    EXPECT_EQ(w.run(), static_cast<StatusCode>(-1));
}

TEST_F(PerftoolMgmtRoad, ContextPerRecordWorker) {
    ASSERT_EQ(allocate_ssl_contexts(3), 0u);
    std::set<uint64_t> seen;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_NE(server_context_handles[i], 0u);
        seen.insert(server_context_handles[i]);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(server_context_handles[3], 0u);
    // A worker without its context does not start.
    {
        OneWorker w(15, RunParams{});
        w.record().index = 3;
        OutputCapture out;
        EXPECT_FALSE(w.init());
        EXPECT_EQ(out.text(), "context handle is invalid\n");
    }
    free_ssl_contexts(kMaxSslContexts);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(server_context_handles[i], 0u);
}

// Last in the suite: it logs the shared registration out and in again.
TEST_F(PerftoolMgmtRoad, LoginRunsLeaveTheSessionLoggedIn) {
    {
        OneWorker w(37, RunParams{});
        OutputCapture out;
        ASSERT_TRUE(w.init());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(w.run(), 0u) << out.text();
    }  // finalize logs in
    // A key generation needs the login.
    OneWorker gen(32, RunParams{});
    gen.record().key_type = 31;
    gen.record().key_size = 128;
    OutputCapture out;
    EXPECT_EQ(gen.run(), 0u) << out.text();
    delete_listed_keys();
}

}  // namespace

// Process-wide settings of the performance tool (written by the driver on
// the main thread before any worker runs, read by the workers) and the
// run-wide state of one test run (key handles and prepared inputs written
// by the harness before the workers start; `global_shutdown` is the one
// word every thread may set). Output goes through say() to one stream.
#ifndef PERFTOOL_PERF_SETTINGS_H
#define PERFTOOL_PERF_SETTINGS_H

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace perftool {

constexpr int kMaxBlockingThreads = 400;
constexpr int kMaxNonBlockingThreads = 50;
constexpr int kMaxRunTime = 600;
constexpr int kMaxIterations = 1000;
constexpr uint32_t kMsgLen = 80;
constexpr const char *kPartition = "PARTITION_1";
// Where the program keeps the quorum flow's files.
constexpr const char *kQuorumDir = "/tmp";

struct Settings {
    uint32_t dev_id = 0;
    char pUserName[32] = {};
    char pUserPswd[32] = {};
    uint8_t print_rejections = 0;
    uint8_t testVerify = 0;
    uint32_t mofn = 0;
    uint8_t audit_data = 0;
    uint8_t pname_given = 0;
    uint32_t application_id = 0;
    uint32_t main_session_handle = 0;
    int8_t fipsState = 0;
    uint32_t latency_test = 0;
    uint32_t non_blocking = 0;
    uint32_t RunThreads = 1;
    uint32_t RunTime = 50;
    uint32_t num_iter = 0;
    uint8_t Msg[kMsgLen] = {};
    // The quorum flow's folder: kQuorumDir, or a test's own.
    const char *quorum_dir = kQuorumDir;
};

// Prepared inputs and handles of the current run.
struct RunShared {
    std::atomic<uint32_t> global_shutdown{0};
    uint64_t Public = 0, Private = 0, SymKey = 0;
    // The TLS handshake test's server key and context, and the pre-master
    // encrypted under its public key.
    uint64_t key_handle = 0, server_context_handle = 0;
    uint8_t enc_premaster_secret[512] = {};
    uint8_t signature[512] = {};
    uint32_t signlen = 512;
    uint32_t block_type = 0;
    uint32_t modexp_len = 512;
    uint8_t ecdsa_r[80] = {}, ecdsa_s[80] = {};
    uint8_t eddsa_signature[160] = {};
    uint8_t multiple_x[80] = {}, multiple_y[80] = {};
    uint8_t ed25519_type = 0;
};

Settings &settings();
RunShared &run_shared();

// The streams the tool writes to and reads from (standard output and input
// unless a test or fuzz target sets others).
FILE *out();
FILE *in();
void set_streams(FILE *output, FILE *input);

// printf to the tool's output.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A text and a line end.
void line(const char *text);

}  // namespace perftool

#endif

// AES-256-CBC encryption of 1024 and 16272 bytes (the largest an e2e
// record carries) through the SDK's client build, the real
// kst_client_daemon (a child process) and one simulated node, blocking, on
// 1 and 8 application threads. In the same run, the floor of any road over
// TLS: a raw TLS 1.2 echo on loopback that takes a request of the same size
// (the data, the 56-byte message header and the 64-byte request part) and
// answers with the same size as the road's answer (the data and the
// header). The node's EVP cost alone is bench_hsmsim_crypto.
// Run: build/bench/crypto/bench_crypto_road (from a build with tests).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto_host.h"
#include "road_floor.h"
#include "road_key.h"
#include "road_rig.h"
#include "zym2_crypto.h"
#include "zym2_wrap.h"

namespace {

constexpr int kMaxThreads = 8;
constexpr size_t kHeader = 56, kRequestPart = 64;

roadtest::RoadRig *g_rig = nullptr;
uint64_t g_key = 0;
uint32_t g_sessions[kMaxThreads];

void BM_RoadAes256CbcEncrypt(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> iv(16, 0x01), data(n, 0x61);
    std::vector<uint8_t> out(n);
    const uint32_t s = g_sessions[state.thread_index()];
    for (auto _ : state) {
        StatusCode rc = Zym2EncryptAesCBC(s, 0, static_cast<uint16_t>(n), data.data(), out.data(),
                                          iv.data(), g_key, nullptr);
        if (rc) {
            state.SkipWithError("the road refused the request");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoadAes256CbcEncrypt)->Arg(1024)->Arg(16272)->Threads(1)->Threads(8)->UseRealTime();

/* ---- the raw TLS 1.2 echo (the road benchmark's floor) ---- */

road::TlsEcho *g_echo = nullptr;

void BM_RawTls12Echo(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> request, answer;
    road::make_exchange(n + kHeader + kRequestPart, n + kHeader, &request, &answer);
    std::unique_ptr<road::TlsEcho::Client> c = g_echo->connect();
    if (!c) {
        state.SkipWithError("no TLS connection");
        return;
    }
    for (auto _ : state) {
        if (!road::TlsEcho::exchange(*c, request, answer)) {
            state.SkipWithError("the echo failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTls12Echo)->Arg(1024)->Arg(16272)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    roadtest::RoadRig rig;
    std::string err = rig.start({});
    if (!err.empty()) {
        std::fprintf(stderr, "the road did not start: %s\n", err.c_str());
        return 1;
    }
    if (!road::set_up_key_and_sessions(rig, &g_key, g_sessions, kMaxThreads)) return 1;
    road::TlsEcho echo;
    if (!echo.start(rig.pki())) {
        std::fprintf(stderr, "the TLS echo did not start\n");
        return 1;
    }
    g_rig = &rig;
    g_echo = &echo;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return rig.stop() == 0 ? 0 : 1;
}

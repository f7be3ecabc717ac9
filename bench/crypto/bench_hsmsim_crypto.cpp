// The node's EVP cost of AES-256-CBC encryption for the request sizes of
// the crypto road (1024 and 16272 bytes, the largest an e2e record
// carries), on 1 and 8 threads: block_cipher alone, as a node's handler
// runs it, and HMAC-SHA-256 over the same data for comparison.
#include <benchmark/benchmark.h>

#include "engine_crypto.h"

namespace {

void BM_NodeAes256CbcEncrypt(benchmark::State &state) {
    const hsmsim::SecretBytes key(32, 0x2B);
    const std::vector<uint8_t> iv(16, 0x01), data(static_cast<size_t>(state.range(0)), 0x61);
    hsmsim::EngineBytes out;
    for (auto _ : state) {
        uint32_t rc = hsmsim::block_cipher(false, hsmsim::BlockMode::Cbc, true, key, iv.data(),
                                           data.data(), data.size(), &out);
        if (rc) state.SkipWithError("block_cipher failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeAes256CbcEncrypt)->Arg(1024)->Arg(16272)->Threads(1)->Threads(8)->UseRealTime();

void BM_NodeHmacSha256(benchmark::State &state) {
    const hsmsim::SecretBytes key(32, 0x0B);
    const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x61);
    hsmsim::EngineBytes mac;
    for (auto _ : state) {
        hsmsim::MacCtx m;
        uint32_t rc = hsmsim::hmac_start(3, key, &m);
        if (!rc) rc = hsmsim::mac_update(m.get(), data.data(), data.size());
        if (!rc) rc = hsmsim::mac_finish(m.get(), &mac);
        if (rc) state.SkipWithError("HMAC failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeHmacSha256)->Arg(1024)->Arg(16272)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Serialise + scatter of a typical request: nanoseconds and heap
// allocations per call (counted through a malloc hook).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "msg_codec.h"

namespace {
// Times one request round trip in memory: a spec is built, the request is serialised, the message
// is freed and a ready-made reply is scattered into the request's output buffers. The malloc and
// calloc replacements bump g_allocs for the whole process, so the benchmark reads it before and
// after the loop and reports the difference per iteration.
std::atomic<long> g_allocs{0};
}

// Counts every malloc/calloc in the process while the benchmark runs.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}

static void BM_SerialiseAndScatter(benchmark::State &state) {
    std::vector<uint8_t> body(64, 0x11), data(256, 0x22);
    std::vector<uint8_t> reply_word(16), reply_data(256);
    ApiRequest req{};
    req.n_in = 2;
    req.in_ptr[0] = body.data();
    req.in_size[0] = 64;
    req.in_ptr[1] = data.data();
    req.in_size[1] = 256;
    req.n_out = 2;
    req.out_ptr[0] = reply_word.data();
    req.out_ptr[1] = reply_data.data();
    req.opcode = 0x20;
    req.req_class = 4;
    std::vector<uint8_t> payload(272, 0x33);
    DaemonMsgHeader hdr{};
    hdr.out_len = 272;
    ClientUniqueInfo cli{1, 2};

    // Read after the buffers are set up, so that their own allocations stay out of the count.
    long before = g_allocs.load();
    for (auto _ : state) {
        // Set anew in each pass so that every call starts from the same capacities; 16 + 256
        // matches the 272 bytes of payload and hdr.out_len.
        req.out_size[0] = 16;
        req.out_size[1] = 256;
        SerializeSpec spec = zym2_spec_client_request(0, 0, &cli, &req, nullptr);
        uint8_t *msg = nullptr;
        size_t len = 0;
        zym2_serialize_request(&req, &spec, &msg, &len);
        benchmark::DoNotOptimize(msg);
        std::free(msg);
        zym2_apply_reply(&req, &hdr, payload.data(), payload.size());
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SerialiseAndScatter);

BENCHMARK_MAIN();

// The harness's worker loops (blocking; non-blocking with 30 requests in
// flight) on AES-CBC of 128 bytes (type 0) and 1024 random bytes (type 5),
// with 1 and 8 workers, against a bare loop making the same call with the
// same threads and depth. The peer is the fake daemon, which answers every
// request at once, so the loops' own cost shows. Counters: wall and CPU
// time per request.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "harness_run.h"
#include "harness.h"
#include "perf_settings.h"
#include "worker_loops.h"
#include "zym2_api.h"
#include "zym2_client.h"
#include "zym2_crypto.h"
#include "zym2_sessions.h"

using namespace perftool;

namespace {

constexpr auto kRun = std::chrono::milliseconds(1000);

void start_daemon() {
    static std::unique_ptr<fake::FakeDaemon> d;
    static std::once_flag once;
    std::call_once(once, [] {
        fake::Options o;
        o.keep_messages = false;
        d = std::make_unique<fake::FakeDaemon>(o);
        d->export_endpoint();
        if (Zym2SDKInit(0, -1) != 0) std::abort();
        std::FILE *sink = std::fopen("/dev/null", "w");
        set_streams(sink, nullptr);
        settings().main_session_handle = 1;
        run_shared().SymKey = 7;
    });
}

using benchrun::cpu_seconds;
using benchrun::Result;

// The harness's own loops on the fake daemon's answers.
Result harness(uint32_t type, int threads, bool nb) {
    RunParams p;
    p.packet_size = 128;
    p.key_size = 128;
    return benchrun::harness(type, static_cast<uint32_t>(threads), nb, p, kRun);
}

// One call of the type into `out`.
StatusCode call(uint32_t type, uint32_t nb, const uint8_t *in, uint8_t *out, const uint8_t *iv,
                uint32_t *id) {
    return type == 0 ? Zym2EncryptAes(1, nb, 128, in, out, iv, 7, id)
                     : Zym2Random(1, nb, 1024, out, id);
}

// The same calls without the harness: a loop per thread, 30 in flight
// when non-blocking, collected oldest first.
Result bare(uint32_t type, int threads, bool nb) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    auto work = [&] {
        uint8_t in[160] = {}, iv[16] = {};
        std::vector<std::vector<uint8_t>> out(30, std::vector<uint8_t>(1024));
        uint64_t done = 0;
        if (!nb) {
            while (!stop.load(std::memory_order_acquire))
                if (call(type, 0, in, out[0].data(), iv, nullptr) == 0) ++done;
        } else {
            ResultEntry entries[30];
            uint32_t ids[30];
            int in_flight = 0;
            while (!stop.load(std::memory_order_acquire) || in_flight) {
                while (!stop.load(std::memory_order_acquire) && in_flight < 30) {
                    if (call(type, 1, in, out[in_flight].data(), iv, &ids[in_flight]) != kPending)
                        break;
                    ++in_flight;
                }
                if (!in_flight) continue;
                for (int i = 0; i < in_flight; ++i) entries[i] = {ids[i], kPending, 0};
                uint32_t completed = 0;
                Zym2GetAllResults(0, entries, 12u * static_cast<uint32_t>(in_flight), &completed);
                int kept = 0;
                for (int i = 0; i < in_flight; ++i) {
                    if (entries[i].status == kPending || entries[i].status == 11) {
                        ids[kept] = ids[i];
                        std::swap(out[kept], out[i]);
                        ++kept;
                    } else if (entries[i].status == 0) {
                        ++done;
                    }
                }
                in_flight = kept;
            }
        }
        total += done;
        kxm_amberward_cli_unregister_thread();
    };
    std::vector<std::thread> pool;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < threads; ++i) pool.emplace_back(work);
    std::this_thread::sleep_for(kRun);
    stop.store(true, std::memory_order_release);
    for (std::thread &t : pool) t.join();
    Result r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    r.requests = total.load();
    return r;
}

void report(benchmark::State &state, const Result &r) {
    const double n = r.requests ? static_cast<double>(r.requests) : 1;
    state.counters["requests"] = static_cast<double>(r.requests);
    state.counters["wall_us_per_req"] = r.wall * 1e6 / n;
    state.counters["cpu_us_per_req"] = r.cpu * 1e6 / n;
}

// Arguments: type, workers, non-blocking.
void BM_HarnessLoop(benchmark::State &state) {
    start_daemon();
    for (auto _ : state)
        report(state, harness(static_cast<uint32_t>(state.range(0)),
                              static_cast<int>(state.range(1)), state.range(2) != 0));
}

void BM_BareLoop(benchmark::State &state) {
    start_daemon();
    for (auto _ : state)
        report(state, bare(static_cast<uint32_t>(state.range(0)), static_cast<int>(state.range(1)),
                           state.range(2) != 0));
}

void cases(benchmark::internal::Benchmark *b) {
    for (int type : {0, 5})
        for (int workers : {1, 8})
            for (int nb : {0, 1}) b->Args({type, workers, nb});
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HarnessLoop)->Apply(cases);
BENCHMARK(BM_BareLoop)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();

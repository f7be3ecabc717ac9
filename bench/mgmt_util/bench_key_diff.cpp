// The key-diff map's comparison step for three servers of 100,000 keys
// each, the lists already filled (two thirds of every list held by all
// servers), as the operation writes it, against a plain
// std::unordered_set lookup of the same lists writing the same lines in
// the same run. Both write to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <unordered_set>
#include <vector>

#include "key_ops.h"
#include "server_conn.h"

namespace {

struct Lists {
    std::vector<std::unique_ptr<amberw::ServerConn>> servers;
    std::vector<amberw::ServerConn *> view;
    std::vector<std::vector<uint64_t>> keys;
};

Lists lists(int64_t per_server) {
    Lists l;
    for (uint32_t n = 0; n < 3; ++n) {
        auto s = std::make_unique<amberw::ServerConn>();
        s->node_id = n;
        std::vector<uint64_t> k;
        for (int64_t i = 0; i < per_server; ++i)
            k.push_back(i % 3 ? static_cast<uint64_t>(i)
                              : (uint64_t{n} + 1) << 27 | static_cast<uint64_t>(i));
        l.keys.push_back(std::move(k));
        l.servers.push_back(std::move(s));
    }
    for (size_t i = 0; i < 3; ++i) {
        l.servers[i]->key_handles = l.keys[i].data();
        l.servers[i]->key_handle_count = static_cast<int32_t>(l.keys[i].size());
        l.view.push_back(l.servers[i].get());
    }
    return l;
}

void release(Lists &l) {
    for (auto &s : l.servers) s->key_handles = nullptr;
}

void BM_KeyDiffMap(benchmark::State &state) {
    Lists l = lists(state.range(0));
    FILE *out = std::fopen("/dev/null", "w");
    for (auto _ : state) amberw::write_key_diff(out, l.view[0], l.view);
    std::fclose(out);
    release(l);
}

void BM_PlainSetLookup(benchmark::State &state) {
    Lists l = lists(state.range(0));
    FILE *out = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        std::vector<std::unordered_set<uint64_t>> sets;
        for (const auto &k : l.keys) sets.emplace_back(k.begin(), k.end());
        std::fprintf(out, "Key Handle\tSynced On\n");
        for (uint64_t h : l.keys[0]) {
            std::fprintf(out, "%lu\t\t", static_cast<unsigned long>(h));
            for (size_t i = 0; i < sets.size(); ++i)
                if (sets[i].count(h))
                    std::fprintf(out, "%d,", static_cast<int>(l.view[i]->node_id));
            std::fprintf(out, "\n");
        }
    }
    std::fclose(out);
    release(l);
}

BENCHMARK(BM_KeyDiffMap)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSetLookup)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The template find's merge of three servers' answers of 100,000 handles
// each (half of them held by every server, some other applications' session
// keys) as the operation merges them (each server's batches through
// find_collect_answer into its own list, then the lists in node order through
// find_merge_list), against a plain vector and hash-set merge
// of the same bytes in the same run; and the memory one find of 1,000
// handles holds (counter "bytes_held").
#include <benchmark/benchmark.h>

#include <unordered_set>
#include <vector>

#include "byte_order.h"
#include "find_merge.h"

namespace {

using namespace aw::ha;

constexpr uint64_t kForeign = 0x40000;  // number bit marking other applications' keys here

using Batches = std::vector<std::vector<uint8_t>>;

// The servers' answers, each cut into batches of at most 1100 handles as
// the servers give them; one group per server.
std::vector<Batches> batches(uint64_t per_server) {
    std::vector<Batches> out(3);
    for (uint64_t server = 0; server < 3; ++server) {
        std::vector<uint64_t> hs;
        for (uint64_t i = 0; i < per_server; ++i) {
            bool shared = i % 2 == 0;
            uint64_t h = shared ? i : (server + 1) << 27 | i;
            if (i % 50 == 1) h |= kFindSessionBit | kForeign;
            hs.push_back(h);
        }
        for (size_t at = 0; at < hs.size(); at += kFindServerBatch) {
            size_t n = std::min<size_t>(kFindServerBatch, hs.size() - at);
            std::vector<uint8_t> b(24 + 8 * n, 0);
            put_be32(b.data() + 16, static_cast<uint32_t>(n));
            for (size_t i = 0; i < n; ++i) put_be64(b.data() + 24 + 8 * i, hs[at + i]);
            out[server].push_back(std::move(b));
        }
    }
    return out;
}

bool own(uint64_t h) {
    return (h & kForeign) == 0;
}

void BM_FindMerge(benchmark::State &state) {
    auto input = batches(static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
        FindMergeList list;
        for (const Batches &server : input) {
            std::vector<uint64_t> mine;
            uint32_t taken = 0;
            for (const auto &b : server)
                find_collect_answer(mine, b.data(), static_cast<uint32_t>(b.size()), own, &taken);
            find_merge_list(list, mine);
        }
        benchmark::DoNotOptimize(list.handles.data());
        state.counters["handles"] = static_cast<double>(list.handles.size());
        // What the list and its set hold (set nodes counted at two words
        // beside the handle, buckets one word each).
        state.counters["bytes_held"] = static_cast<double>(
            list.handles.capacity() * 8 + list.seen.size() * 24 + list.seen.bucket_count() * 8);
    }
}

void BM_PlainMerge(benchmark::State &state) {
    auto input = batches(static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<uint64_t> handles;
        std::unordered_set<uint64_t> seen;
        for (const Batches &server : input)
            for (const auto &b : server) {
                uint32_t n = get_be32(b.data() + 16);
                for (uint32_t i = 0; i < n; ++i) {
                    uint64_t h = get_be64(b.data() + 24 + 8 * i);
                    if ((h & kFindSessionBit) && !own(h)) continue;
                    h &= ~kFindSessionBit;
                    if (seen.insert(h).second) handles.push_back(h);
                }
            }
        benchmark::DoNotOptimize(handles.data());
    }
}

BENCHMARK(BM_FindMerge)->Arg(100000)->Arg(516)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMerge)->Arg(100000)->Arg(516)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Writes the seeds of fuzz_find_merge: three servers' answers sharing some
// handles, with session keys of the application and of others, paged from
// 0 into room for 10 handles; and a count request past a small limit:
//   find_merge_fuzz_seeds fuzz/daemon_ha/corpus
#include <cstdint>
#include <vector>

#include "byte_order.h"
#include "seed_writer.h"

namespace {

constexpr const char *kTarget = "fuzz_find_merge";

SeedBytes head(uint8_t limit, uint32_t index, uint32_t room) {
    SeedBytes s(9, 0);
    s[0] = limit;
    put_be32(s.data() + 1, index);
    put_be32(s.data() + 5, room);
    return s;
}

void add_answer(SeedBytes *s, const std::vector<uint64_t> &handles, uint32_t count) {
    SeedBytes b(24 + 8 * handles.size(), 0);
    put_be32(b.data() + 16, count);
    for (size_t i = 0; i < handles.size(); ++i) put_be64(b.data() + 24 + 8 * i, handles[i]);
    uint8_t n[2] = {static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
    s->insert(s->end(), n, n + 2);
    s->insert(s->end(), b.begin(), b.end());
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        SeedBytes three = head(0, 0, 24 + 8 * 10);
        add_answer(&three, {6, 7, 0x20008, 0x60009}, 4);
        add_answer(&three, {7, 0x0800000A, 6}, 3);
        add_answer(&three, {0x1000000B, 0x2000C}, 5);
        out.write(kTarget, "three_servers", three);

        SeedBytes limited = head(1, 0, 24);
        std::vector<uint64_t> many;
        for (uint64_t h = 6; h < 106; ++h) many.push_back(h);
        add_answer(&limited, many, 100);
        out.write(kTarget, "count_past_a_limit", limited);
    });
}

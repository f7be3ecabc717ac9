// Writes the seeds of fuzz_find_request: a request from index 0 with room
// for 10 handles and three answers (one "more", one with a count beyond its
// body), a count request, and a request whose template length field is
// below its 12-byte header:
//   find_request_fuzz_seeds fuzz/daemon_ha/corpus
#include <cstdint>
#include <vector>

#include "byte_order.h"
#include "seed_writer.h"

namespace {

constexpr const char *kTarget = "fuzz_find_request";

SeedBytes request(uint32_t room, uint32_t start, uint32_t len_field, size_t tmpl_len) {
    SeedBytes r(32 + tmpl_len, 0);
    put_be32(r.data(), start);
    put_be32(r.data() + 24, 1);
    put_be32(r.data() + 28, len_field);
    for (size_t i = 0; i < tmpl_len; ++i) r[32 + i] = static_cast<uint8_t>(i);
    SeedBytes s(6, 0);
    put_be32(s.data(), room);
    put_be16(s.data() + 4, static_cast<uint16_t>(r.size()));
    s.insert(s.end(), r.begin(), r.end());
    return s;
}

void add_answer(SeedBytes *s, uint8_t selector, const std::vector<uint64_t> &handles,
                uint32_t count) {
    SeedBytes b(24 + 8 * handles.size(), 0);
    put_be32(b.data() + 16, count);
    for (size_t i = 0; i < handles.size(); ++i) put_be64(b.data() + 24 + 8 * i, handles[i]);
    s->push_back(selector);
    s->push_back(static_cast<uint8_t>(b.size() >> 8));
    s->push_back(static_cast<uint8_t>(b.size()));
    s->insert(s->end(), b.begin(), b.end());
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        SeedBytes paged = request(24 + 8 * 10, 0, 12 + 8, 8);
        add_answer(&paged, 1, {6, 7, 0x20008, 0x60009}, 40);
        add_answer(&paged, 0, {7, 0x0800000A, 6}, 3);
        add_answer(&paged, 0, {0x1000000B, 0x2000C}, 9);
        out.write(kTarget, "paged_three_servers", paged);

        SeedBytes count = request(24, 2, 12 + 4, 4);
        add_answer(&count, 0, {1, 2, 3, 4}, 4);
        out.write(kTarget, "count_request", count);

        out.write(kTarget, "length_field_below_header", request(24 + 8, 0, 11, 4));
    });
}

// The seed writers' side of hook_answers.h: replies with big-endian fields
// and the answer records the hook takes from the input, in its order.
// Header-only; one writer at a time.
#ifndef AW_FUZZ_ANSWER_SEEDS_H
#define AW_FUZZ_ANSWER_SEEDS_H

#include <cstddef>
#include <cstdint>

#include "fdp_writer.h"
#include "seed_writer.h"

namespace hookfuzz {

// Big-endian fields into a reply.
struct Reply {
    SeedBytes b;
    explicit Reply(size_t n) : b(n, 0) {}
    Reply &be32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        return *this;
    }
    Reply &be64(size_t at, uint64_t v) {
        return be32(at, uint32_t(v >> 32)).be32(at + 4, uint32_t(v));
    }
    Reply &fill(size_t from, size_t n, uint8_t v) {
        for (size_t i = 0; i < n; ++i) b[from + i] = v;
        return *this;
    }
    // n more bytes of value v at the end.
    Reply &then(size_t n, uint8_t v) {
        b.insert(b.end(), n, v);
        return *this;
    }
};

// One answer as answer_from_input takes it.
inline void write_answer(FdpWriter &w, size_t max_payload, const SeedBytes &payload,
                         uint32_t status) {
    w.boolean(status != 0);
    if (status) w.integral<uint32_t>(status);
    w.in_range<size_t>(0, max_payload, payload.size());
    w.bytes(payload);
}

}  // namespace hookfuzz

#endif

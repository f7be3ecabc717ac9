// What the road benchmarks set up on a started road before measuring: the
// AES-256 key their requests use, entered as the tests' known keys are
// (imported under the KEK), and one session per application thread.
#ifndef AW_BENCH_ROAD_KEY_H
#define AW_BENCH_ROAD_KEY_H

#include <cstdint>
#include <cstdio>

#include "crypto_host.h"
#include "road_rig.h"
#include "zym2_wrap.h"

namespace road {

inline bool set_up_key_and_sessions(roadtest::RoadRig &rig, uint64_t *key, uint32_t *sessions,
                                    int count) {
    const simtest::Tmpl t = cryptotest::known_key_template(KEY_TYPE_AES, 32);
    const cryptotest::Bytes value = cryptotest::repeat(0x2B, 32);
    const uint8_t zero_iv[8] = {};
    if (StatusCode rc = Zym2ImportKeyTemplate(rig.session(), 0, 4241, zero_iv, value.data(), 32,
                                              t.bytes.data(), static_cast<uint32_t>(t.bytes.size()),
                                              4, key, nullptr, nullptr)) {
        std::fprintf(stderr, "no key on the nodes: 0x%x\n", rc);
        return false;
    }
    for (int i = 0; i < count; ++i)
        if (!(sessions[i] = rig.open_session())) {
            std::fprintf(stderr, "no session for thread %d\n", i);
            return false;
        }
    return true;
}

}  // namespace road

#endif

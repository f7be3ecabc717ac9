// The one node's model the engine fuzz targets run on: a logged-in
// session of user cu1, a context and a stored key of each kind (handles 6
// AES-128, 7 RSA-1024, 8 P-256, 9 Ed25519, 10 X25519), made once.
#ifndef FUZZ_ENGINE_WORLD_H
#define FUZZ_ENGINE_WORLD_H

#include <cstdlib>
#include <memory>
#include <vector>

#include "e2e_server.h"
#include "fuzz_e2e_context.h"
#include "hsm_state.h"
#include "key_material.h"

namespace fuzzhsm {

inline void check(bool ok) {
    if (!ok) std::abort();
}

struct World {
    hsmsim::NodeConfig cfg;
    hsmsim::HsmState state{0,
                           "P",
                           {{"P", 20, {{"cu1", hsmsim::kUserCU, "cu1-password"}}}},
                           std::vector<uint8_t>(32, 7)};
    hsmsim::ConnState conn;
    std::unique_ptr<hsmsim::E2eServerContext> e2e = fuzzhsm::throwaway_e2e_context();
    uint32_t session = 0;
    uint64_t context = 0;

    World() {
        conn.reg = state.create_registration("P");
        session = state.open_session(conn.reg, 2);
        state.find_session(session)->login = hsmsim::Login{hsmsim::kUserCU, "cu1"};
        context = state.alloc_context(session);
        add_secret(6, hsmsim::kTypeAes, 16);
        add_pair(7, hsmsim::kTypeRsa, hsmsim::generate_rsa(1024, 65537));
        add_pair(8, hsmsim::kTypeEc, hsmsim::generate_ec(415));  // P-256
        add_pair(9, hsmsim::kTypeEc, hsmsim::generate_ec(hsmsim::kNidEd25519));
        add_pair(10, hsmsim::kTypeEc, hsmsim::generate_ec(hsmsim::kNidX25519));
    }
    void add_secret(uint32_t number, uint32_t type, size_t len) {
        hsmsim::KeyObject o;
        o.number = number;
        o.key_class = hsmsim::kClassSecret;
        o.key_type = type;
        o.value.assign(len, 0x5A);
        state.store_object("P", o);
    }
    void add_pair(uint32_t number, uint32_t type, hsmsim::PKey key) {
        check(key != nullptr);
        hsmsim::KeyObject o;
        o.number = number;
        o.key_class = hsmsim::kClassPrivate;
        o.key_type = type;
        o.pkey = key;
        state.store_object("P", o);
    }
};

// The world, its e2e context checked.
inline World &world() {
    static World w;
    check(w.e2e != nullptr);
    return w;
}

}  // namespace fuzzhsm

#endif

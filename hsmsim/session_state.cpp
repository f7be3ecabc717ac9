// Registry of registrations and e2e sessions of one node (loop thread only).
// Tokens are random so a worker cannot guess its way into a registration.
#include "session_state.h"

#include <openssl/rand.h>

#include <cstring>

namespace hsmsim {

std::shared_ptr<Registration> NodeRegistry::create_registration(const std::string &partition) {
    auto reg = std::make_shared<Registration>();
    reg->id = next_reg_++;
    reg->partition = partition;
    do {
        uint8_t t[8];
        if (RAND_bytes(t, sizeof t) != 1) std::memcpy(t, &reg->id, sizeof t);
        std::memcpy(&reg->token, t, sizeof t);
    } while (reg->token == 0 || by_token_.count(reg->token));
    by_token_[reg->token] = reg;
    return reg;
}

std::shared_ptr<Registration> NodeRegistry::find_by_token(uint64_t token) const {
    auto it = by_token_.find(token);
    return it == by_token_.end() ? nullptr : it->second;
}

void NodeRegistry::drop_registration(uint64_t token) {
    by_token_.erase(token);
}

uint32_t NodeRegistry::next_app_id() {
    // Application ids keep their meaning in bits 29-14, as applications mask them.
    uint32_t id = ((next_app_++ & 0xFFFFu) << 14) & 0x3FFFC000u;
    return id ? id : 1u << 14;
}

uint32_t NodeRegistry::new_session(ConnState *conn) {
    uint32_t v;
    do {
        v = ((node_id_ & 0x1Fu) << 24) | (next_session_++ & 0xFFFFFFu);
    } while (v == 0 || sessions_.count(v));
    sessions_[v] = conn;
    return v;
}

void NodeRegistry::drop_session(uint32_t session) {
    sessions_.erase(session);
}

ConnState *NodeRegistry::find_session(uint32_t session) const {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace hsmsim

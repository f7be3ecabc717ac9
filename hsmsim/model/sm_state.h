// The partition's Secure Machine application on one node: at most one
// conversation, known by the cookie its handshake gave. A node starts with
// the conversation its configuration names (its cookie setting). Read and
// written on the node's loop thread only.
#ifndef HSMSIM_SM_STATE_H
#define HSMSIM_SM_STATE_H

#include <array>
#include <cstdint>

namespace hsmsim {

struct SmApp {
    bool started = false;  // the configured conversation was taken in
    bool active = false;
    std::array<uint8_t, 32> cookie{};
    uint32_t handshakes = 0;
    uint32_t cleanups = 0;
};

}  // namespace hsmsim

#endif

// One accepted connection of the fake daemon. Its fd and held replies
// belong to its serving thread; bound_app is read and written under the
// daemon's mu_ (finalisation unbinds every connection of an application).
#ifndef FAKE_CONN_H
#define FAKE_CONN_H

#include <cstdint>
#include <vector>

#include "fake_daemon.h"

namespace fake {

struct FakeDaemon::Conn {
    uint64_t id = 0;
    int fd = -1;
    int bound_app = -1;
    uint8_t audit[sizeof(AuditUddRecord)] = {};
    std::vector<std::vector<uint8_t>> held;
};

}  // namespace fake

#endif

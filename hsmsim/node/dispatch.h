// The generic dispatcher: classifies each whole message of a connection,
// puts end-to-end records back in sequence and decrypts them, finds the
// command's row, enforces its stage and flags, runs its handler and sends
// the answer with the node's faults applied. Loop thread only.
#ifndef HSMSIM_DISPATCH_H
#define HSMSIM_DISPATCH_H

#include <chrono>

#include "link.h"
#include "conn_state.h"
#include "wire.h"

namespace hsmsim {

class Node;

void dispatch_message(Node &node, ConnState &conn, Link &link, Message msg,
                      std::chrono::steady_clock::time_point arrived);

}  // namespace hsmsim

#endif

// The daemon's notices to a node: plain messages on the management
// connection whose msg_type is a notice kind (key push 4, key pair 5,
// tombstone 7, split 8, key sharing 9, op done 19). A node never answers
// them; each becomes a Notice observation with what it said. Loop thread.
#ifndef HSMSIM_DAEMON_NOTICES_H
#define HSMSIM_DAEMON_NOTICES_H

#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

// True when msg_type is a notice kind.
bool is_daemon_notice(uint8_t msg_type);

// Decodes a notice (host order, the daemon's own); well_formed is false for
// a body of the wrong length, whose fields are then left empty.
DaemonNotice decode_daemon_notice(const DaemonMsgHeader &hdr, const Bytes &body);

}  // namespace hsmsim

#endif

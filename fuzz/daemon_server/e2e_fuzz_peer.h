// What the e2e fuzz targets start from: the test PKI in a temporary folder,
// the daemon's e2e settings over it, a log that formats every entry and
// keeps none, the simulated HSM's e2e server context, and a complete
// handshake between a daemon handle and an HSM session. One thread.
#ifndef AW_FUZZ_E2E_FUZZ_PEER_H
#define AW_FUZZ_E2E_FUZZ_PEER_H

#include <memory>

#include "e2e_handle.h"
#include "e2e_server.h"

// The HSM's e2e server context, made (with the settings) on first use.
hsmsim::E2eServerContext &e2e_fuzz_hsm_context();

// A new handle whose handshake with a new HSM session (*session) is done;
// aborts when either cannot be made.
E2eHandle *e2e_fuzz_ready_handle(std::unique_ptr<hsmsim::E2eServerSession> *session);

#endif

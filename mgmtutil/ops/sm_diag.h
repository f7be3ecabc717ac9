// The Secure Machine application's control and diagnostics calls: the
// SDK's diagnostics call and its printer take two records of one name from
// two headers, so the calls live in their own file and hand the figures
// over in this record. Shell thread.
#ifndef AMBERW_SM_DIAG_H
#define AMBERW_SM_DIAG_H

#include <cstdint>

struct SmAppCtrlArgs;

namespace amberw {

struct SmDiagFigures {
    uint64_t memory_storage[5];  // answer words 16-48: memory max, current, available; storage
    uint32_t cpu;                // answer word 56
    uint32_t log_len;            // in: capacity; out: the bytes returned
    uint64_t counts[8];          // answer words 64-120: success then errors
    uint8_t health, coredump;    // answer bytes 128, 129
};

// Zym2SmAppCtrl with the session handle filled in.
uint32_t run_sm_ctrl(uint32_t session_handle, SmAppCtrlArgs *args);
// Zym2SMAppDiagInfo for the session, the logs into `logs`.
uint32_t read_sm_diag(uint32_t session_handle, SmDiagFigures *out, uint8_t *logs);

}  // namespace amberw

#endif

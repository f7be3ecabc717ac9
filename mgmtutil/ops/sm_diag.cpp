// The Secure Machine diagnostics call (see sm_diag.h).
#include "sm_diag.h"

#include <cstring>

#include "zym2_sm.h"

namespace amberw {

// Wraps two SDK calls, putting the session handle into each request; read_sm_diag also copies the
// reply into the caller's figures.
uint32_t run_sm_ctrl(uint32_t session_handle, SmAppCtrlArgs *args) {
    args->handle = session_handle;
    return Zym2SmAppCtrl(args);
}

uint32_t read_sm_diag(uint32_t session_handle, SmDiagFigures *out, uint8_t *logs) {
    SmAppDiagInfo info{};
    info.handle = session_handle;
    // log_len goes in as the capacity of `logs` and comes back as the length. The figures are
    // copied even when rc is nonzero, so check rc first.
    info.data_len = out->log_len;
    info.data = logs;
    uint32_t rc = Zym2SMAppDiagInfo(&info);
    std::memcpy(out->memory_storage, info.ans16_48, sizeof out->memory_storage);
    out->cpu = info.ans56;
    out->log_len = info.data_len;
    std::memcpy(out->counts, info.ans64_120, sizeof out->counts);
    out->health = info.ans128;
    out->coredump = info.ans129;
    return rc;
}

}  // namespace amberw

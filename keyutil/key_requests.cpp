// The session and wait rules of the key-creating commands.
#include "key_requests.h"

#include <cstdio>

#include "conventions.h"
#include "readers.h"
#include "shell_state.h"

namespace keyutil {

// Reads the two wait options, checks how they combine, and finishes a single-key request. The
// given flags are set only after a value was accepted, and apply_wait_rules depends on them, so it
// runs after the scan.
int store_min_srv(WaitOptions *w, const char *value) {
    if (readMinServersArg(value, &w->limits.min_srv) != 1) return 0;
    w->min_srv_given = true;
    return 1;
}

int store_timeout(WaitOptions *w, const char *value) {
    if (!readTimeoutArg(value, &w->limits.timeout)) return 0;
    w->timeout_given = true;
    return 1;
}

bool apply_wait_rules(bool session_key, WaitOptions *w) {
    if (session_key) {
        if (w->min_srv_given) {
            std::printf("\n\tInfo: Ignoring -min_srv option for session key generation.");
            // Zero can never exceed the ok count, so a session key never enters the sync wait.
            w->limits.min_srv = 0;
        }
        return false;
    }
    if (w->timeout_given && !w->min_srv_given) {
        std::printf("\n\tError: Minimum servers (-min_srv) option is missing");
        return true;
    }
    return false;
}

StatusCode finish_single_key(StatusCode status, uint32_t *request_id, uint64_t key,
                             const KeySyncLimits &limits, const char *success_format) {
    uint32_t ok = 0, answered = 0;
    report_cluster_status(status, request_id, &ok, &answered);
    // A failed request has no key to wait for, so its status goes straight back.
    if (status != 0 || limits.min_srv <= ok) return status;
    return wait_for_key_sync(session_handle, key, limits, ok, answered, success_format);
}

}  // namespace keyutil

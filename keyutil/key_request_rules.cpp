// The session and wait rules of the key-creating commands.
#include "key_request_rules.h"

#include <cstdio>
#include <cstring>

#include "conventions.h"
#include "readers.h"
#include "shell_state.h"

namespace keyutil {

// Keeps the wait options of a key-creating command and applies them before and after its request.
// The store functions return 1 for a value kept and 0 for one refused, and set the given flag only
// on success. apply_wait_rules reads those flags, so it must follow the option scan, and
// finish_single_key uses the resulting limits once the request has answered.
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

namespace {

// The limit of ten digits keeps v below 10000000000, so it cannot overflow and the range test can
// wait until the end. "4294967296" passes the loop but fails against UINT32_MAX; a sign or a blank
// fails in the loop.
bool strict_number(const char *text, uint64_t max, uint64_t *out) {
    if (!text || !*text || std::strlen(text) > 10) return false;
    uint64_t v = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*c - '0');
    }
    *out = v;
    return v <= max;
}

}  // namespace

int store_strict_min_srv(WaitOptions *w, const char *value, const char *bad_line) {
    uint64_t v = 0;
    if (!strict_number(value, 255, &v)) {
        std::printf("%s", bad_line);
        return 0;
    }
    w->limits.min_srv = static_cast<uint8_t>(v);
    w->min_srv_given = true;
    // A value such as 40 is stored and accepted; only the flag tells the caller to show the help.
    if (v > 32) w->help_due = true;
    return 1;
}

int store_strict_timeout(WaitOptions *w, const char *value, const char *bad_line) {
    uint64_t v = 0;
    if (!strict_number(value, UINT32_MAX, &v)) {
        std::printf("%s", bad_line);
        return 0;
    }
    w->limits.timeout = static_cast<uint32_t>(v);
    w->timeout_given = true;
    return 1;
}

bool apply_wait_rules(bool session_key, WaitOptions *w) {
    if (session_key) {
        if (w->min_srv_given) {
            std::printf("\n\tInfo: Ignoring -min_srv option for session key generation.");
            // With a minimum of 0, finish_single_key returns before any wait.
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
                             const KeySyncLimits &limits, const char *success_format,
                             const char *all_servers_format) {
    uint32_t ok = 0, answered = 0;
    report_cluster_status(status, request_id, &ok, &answered);
    // The wait starts only when members are short, for example with a minimum of 3 and ok at 2.
    if (status != 0 || limits.min_srv <= ok) return status;
    return wait_for_key_sync(session_handle, key, limits, ok, answered, success_format,
                             all_servers_format);
}

}  // namespace keyutil

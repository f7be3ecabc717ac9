// What every key-creating command shares after its own options: the
// session-key and wait-option rules, and the end of a create request (the
// cluster status with its counts, then the key synchronisation wait).
#ifndef KEYUTIL_KEY_REQUEST_RULES_H
#define KEYUTIL_KEY_REQUEST_RULES_H

#include <cstdint>

#include "key_sync.h"
#include "zym2_status.h"

namespace keyutil {

struct WaitOptions {
    KeySyncLimits limits{0, 0};
    bool min_srv_given = false;
    bool timeout_given = false;
    bool help_due = false;  // a strict reader's minimum above 32
};

// "-min_srv" and "-timeout" as the common readers take them (a value above
// 32 asks for help); for option rows.
int store_min_srv(WaitOptions *w, const char *value);
int store_timeout(WaitOptions *w, const char *value);

// The strict forms: digits only, a minimum of at most 255 and a time of at
// most 4294967295, else the reader's line and 0 (the caller's row decides
// whether that ends the command or asks for help); a minimum above 32 is
// kept and asks for help (help_due). `bad_line` is the refusal's line.
int store_strict_min_srv(WaitOptions *w, const char *value, const char *bad_line);
int store_strict_timeout(WaitOptions *w, const char *value, const char *bad_line);

// A session key ignores "-min_srv" (with the Info line); a token key with
// "-timeout" and no "-min_srv" gets the missing-option line. True when the
// help is due.
bool apply_wait_rules(bool session_key, WaitOptions *w);

// After a create request: the cluster status with its counts (nothing for
// a lost daemon), then, for status 0 and a minimum above the members that
// made the key, the single-key wait. The command's status.
StatusCode finish_single_key(StatusCode status, uint32_t *request_id, uint64_t key,
                             const KeySyncLimits &limits, const char *success_format,
                             const char *all_servers_format = kKeyGenAllServers);

}  // namespace keyutil

#endif

// The key synchronisation wait: after a key-creating request succeeded on
// fewer members than asked, poll once a second until the key is on enough
// members, or give up after the time limit and delete what was made.
#ifndef KEYUTIL_KEY_SYNC_H
#define KEYUTIL_KEY_SYNC_H

#include <cstdint>

#include "zym2_status.h"

namespace keyutil {

// The line after "Not a valid min_srv count" when every member made the
// key; it takes the member count (%d). Commands with their own line pass it.
constexpr const char *kKeyGenAllServers =
    "\n Key generation succesful in all servers %d present in the cluster\n";

struct KeySyncLimits {
    uint8_t min_srv;   // members the key must reach
    uint32_t timeout;  // seconds; 0 = no limit
};

// Single key. `success_format` takes the key handle (%llu). The result: 0 in
// the "Not a valid min_srv" case, else the last find's status, or after a
// roll-back the deletion's.
StatusCode wait_for_key_sync(uint32_t session, uint64_t key, const KeySyncLimits &limits,
                             uint32_t ok_count, uint32_t answered, const char *success_format,
                             const char *all_servers_format = kKeyGenAllServers);

// Key pair: both keys polled each step, private first. `pair_format` takes
// the public then the private handle. Rolled back (public key first) only
// when the private key is short at the limit; the result is the last public
// find's status, or after a roll-back the private deletion's.
StatusCode wait_for_key_pair_sync(uint32_t session, uint64_t public_key, uint64_t private_key,
                                  const KeySyncLimits &limits, uint32_t ok_count, uint32_t answered,
                                  const char *pair_format,
                                  const char *all_servers_format = kKeyGenAllServers);

}  // namespace keyutil

#endif

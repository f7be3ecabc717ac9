// The wait's polls go through shell_sdk, so tests can script the members'
// answers and the pause.
#include "key_sync.h"

#include <cstdio>

#include "conventions.h"
#include "shell_state.h"

namespace keyutil {

namespace {

// Polls the cluster once a second until a new key, or both keys of a pair, has reached the wanted
// number of members. Both waits first leave through all_answered_ok if waiting cannot help, then
// loop over sleep, find and compare. poll_key refreshes the caller's ok count, and at the time
// limit give_up prints the rollback text before delete_key removes the key. Output formats come
// from the caller and must match the handle arguments.
bool all_answered_ok(uint32_t ok_count, uint32_t answered, const char *all_servers_format) {
    if (ok_count != answered) return false;
    std::printf("\n Not a valid min_srv count, please check the number of servers in cluster !!");
    std::printf(all_servers_format, static_cast<int>(answered));
    return true;
}

// One poll: the find's status; *ok_count refreshed from its cluster status.
StatusCode poll_key(uint32_t session, uint64_t key, uint32_t *ok_count) {
    // Preset so that a find which never became a cluster request can be told apart; *ok_count then
    // keeps its value from the poll before.
    uint32_t request_id = kNoRequest;
    StatusCode st = shell_sdk.find_single_key(session, key, &request_id);
    if (request_id == kNoRequest) {
        std::printf("\n\tChecking key status failed");
        std::printf("\n\tZym3FindSingleKey returned : 0x%02x : %s\n", st, Zym2ResultAsString(st));
    } else {
        print_cluster_error(request_id, ok_count, nullptr);
    }
    return st;
}

StatusCode delete_key(uint32_t session, uint64_t key) {
    uint32_t request_id = kNoRequest;
    StatusCode st = shell_sdk.delete_key(session, key, &request_id);
    print_result("Zym3DeleteKey", st);
    report_cluster_status(st, &request_id);
    return st;
}

void give_up(uint8_t min_srv) {
    std::printf("Couldn't verify key sync on %d servers\n", min_srv);
    std::printf("Rolling back");
}

}  // namespace

StatusCode wait_for_key_sync(uint32_t session, uint64_t key, const KeySyncLimits &limits,
                             uint32_t ok_count, uint32_t answered, const char *success_format,
                             const char *all_servers_format) {
    // If 3 of 3 answering members have the key and 5 were asked for, no wait could reach 5, so the
    // key is kept and 0 returned.
    if (all_answered_ok(ok_count, answered, all_servers_format)) return 0;
    for (uint32_t poll = 0;; ++poll) {
        shell_sdk.sleep_second();
        std::printf("\n\tChecking key status (%d seconds)..\n", static_cast<int>(poll));
        StatusCode st = poll_key(session, key, &ok_count);
        if (ok_count >= limits.min_srv) {
            std::printf(success_format, static_cast<unsigned long long>(key));
            return st;
        }
        // Tested after the poll, and poll starts at 0: a timeout of 5 allows six polls, 0 to 5.
        // With a timeout of 0 this branch is never taken.
        if (limits.timeout > 0 && poll >= limits.timeout) {
            give_up(limits.min_srv);
            return delete_key(session, key);
        }
    }
}

StatusCode wait_for_key_pair_sync(uint32_t session, uint64_t public_key, uint64_t private_key,
                                  const KeySyncLimits &limits, uint32_t ok_count, uint32_t answered,
                                  const char *pair_format, const char *all_servers_format) {
    if (all_answered_ok(ok_count, answered, all_servers_format)) return 0;
    // The keys are counted separately from here on, both starting from the creation's count.
    uint32_t ok_private = ok_count, ok_public = ok_count;
    for (uint32_t poll = 0;; ++poll) {
        shell_sdk.sleep_second();
        std::printf("\n\tChecking private key status (%d seconds)..\n", static_cast<int>(poll));
        poll_key(session, private_key, &ok_private);
        std::printf("\n\tChecking public key status (%d seconds)..\n", static_cast<int>(poll));
        StatusCode st = poll_key(session, public_key, &ok_public);
        // Kept in a variable because it decides twice: whether the pair is complete, and whether
        // the time limit leads to a rollback.
        const bool private_short = ok_private < limits.min_srv;
        if (!private_short && ok_public >= limits.min_srv) {
            std::printf(pair_format, static_cast<unsigned long long>(public_key),
                        static_cast<unsigned long long>(private_key));
            return st;
        }
        if (limits.timeout > 0 && poll >= limits.timeout) {
            if (!private_short) {
                // Only the public key lags: both are kept.
                std::printf(pair_format, static_cast<unsigned long long>(public_key),
                            static_cast<unsigned long long>(private_key));
                return st;
            }
            give_up(limits.min_srv);
            // This deletion's status is only printed; the private key's is returned.
            delete_key(session, public_key);
            return delete_key(session, private_key);
        }
    }
}

}  // namespace keyutil

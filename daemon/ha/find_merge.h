/* The merge and paging of a cluster-wide template find, as pure functions
 * over one list: the handles of every server's answers in the order they
 * first arrived, each once, other applications' session keys left out and
 * the application's own without the session bit; then the application's
 * pages from an index. No locks: the list belongs to its operation, which
 * holds its context's lock. */
#ifndef AW_HA_FIND_MERGE_H
#define AW_HA_FIND_MERGE_H

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "zym2_status.h"

namespace aw::ha {

constexpr uint32_t kFindServerBatch = 1100;   /* handles asked of a server at once */
constexpr uint32_t kFindListLimit = 3276800;  /* handles one find may hold */
constexpr uint32_t kFindAnswerHeader = 24;    /* status, count at 16, handles from 24 */
constexpr uint64_t kFindSessionBit = 0x20000; /* a session key's handle bit */
constexpr StatusCode kFindServerFailed = 0x30000080;
constexpr StatusCode kFindBadRequest = 129;

/* Handles grow as they arrive (in host order, session bit cleared); the set
 * beside them finds duplicates. */
struct FindMergeList {
    std::vector<uint64_t> handles;
    std::unordered_set<uint64_t> seen;
    uint32_t limit = kFindListLimit;
};

/* Whether a session key's handle is one of the asking application's. */
using OwnSessionKey = std::function<bool(uint64_t handle)>;

/* One server's answer body (len bytes) of status 0 or 183: of its count at
 * 16 (0 or negative: none) at most 1100 handles are read, and only those
 * the body holds ((len - 24) / 8; none below 24 bytes). *taken receives how
 * many were read, by which the server's next index grows. 0, or 0x30000080
 * when appending would pass the list's limit (the handles before it stay). */
StatusCode find_merge_answer(FindMergeList &list, const uint8_t *body, uint32_t len,
                             const OwnSessionKey &own, uint32_t *taken);

/* The same reading without the merge: the kept handles of one server's
 * answer appended to that server's own list in its order (duplicates are
 * left to find_merge_list); 0x30000080 once the list holds `limit`. */
StatusCode find_collect_answer(std::vector<uint64_t> &into, const uint8_t *body, uint32_t len,
                               const OwnSessionKey &own, uint32_t *taken,
                               uint32_t limit = kFindListLimit);

/* Appends the handles of one server's list that `into` does not hold yet,
 * in their order: 0, or 0x30000080 when `into` reached its limit (the
 * handles before it stay). A find merges its servers' lists this way in
 * node order, so the list, and with it every page, does not depend on
 * which server answered first. */
StatusCode find_merge_list(FindMergeList &into, const std::vector<uint64_t> &from);

/* Handles per page for a reply room of `room` bytes: (room - 24) / 8; false
 * (answer 129) for a room below 24 bytes. */
bool find_page_size(uint64_t room, uint32_t *page_size);

/* One page from `index`: the count of handles from there on (this page's
 * included), up to page_size handles, status 183 while more remain and the
 * page size is not 0, else 0 with the find finished. An index at or past
 * the list's end gives count 0, no handles, status 0. */
struct FindPage {
    uint32_t count = 0;
    std::vector<uint64_t> handles;
    StatusCode status = 0;
    uint32_t next_index = 0;
    bool finished = false;
};
FindPage find_build_page(const FindMergeList &list, uint32_t index, uint32_t page_size);

/* An application's template find: start index at 0, the template header
 * {u32 0; attribute count at 24; template length + 12 at 28} from 20, the
 * template from 32. 129 when the input is shorter than 32 bytes, the length
 * field is below 12, or the input does not hold the template; `tmpl` then
 * points into `msg`. */
constexpr uint32_t kFindRequestHeader = 32;
struct FindKeyRequest {
    uint32_t start_index = 0;
    uint32_t attr_count = 0;
    const uint8_t *tmpl = nullptr;
    uint32_t tmpl_len = 0;
};
StatusCode find_parse_request(const uint8_t *msg, uint32_t len, FindKeyRequest *out);

/* A single-key find's answer of one server (status 0 or 183): whether it
 * holds `key` (compared without the session bit) as a token key or as one
 * of the application's own session keys. At most 32 handles are looked at
 * (with status 0 at most the count at 16; 0 or a negative count: none), and
 * only those the body holds. */
constexpr uint32_t kFindSingleBatch = 32;
bool find_single_holds(const uint8_t *body, uint32_t len, uint32_t status, uint64_t key,
                       const OwnSessionKey &own);

}  // namespace aw::ha

#endif

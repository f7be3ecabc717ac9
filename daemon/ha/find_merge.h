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

}  // namespace aw::ha

#endif

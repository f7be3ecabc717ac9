// See find_merge.h.
#include "find_merge.h"

#include <algorithm>

#include "byte_order.h"

namespace aw::ha {

namespace {

// Appends h unless the list holds it: false when the list is full.
bool add_once(FindMergeList &list, uint64_t h) {
    // The duplicate test comes before the limit test, so a full list still accepts handles it
    // already holds and reports itself full only for a new one.
    if (list.seen.count(h)) return true;
    if (list.handles.size() >= list.limit) return false;
    list.handles.push_back(h);
    list.seen.insert(h);
    return true;
}

// Calls keep(h) for each handle of the answer the find keeps (session bit
// cleared), reading at most 1100 and only those the body holds; stops with
// 0x30000080 when keep refuses.
template <typename Keep>
StatusCode read_answer(const uint8_t *body, uint32_t len, const OwnSessionKey &own, uint32_t *taken,
                       Keep keep) {
    *taken = 0;
    // A body too short for the head counts as an empty answer, not as an error; *taken stays 0,
    // which callers can test.
    if (!body || len < kFindAnswerHeader) return ZYM2_SUCCESS;
    // Read as signed, so a count such as 0xFFFFFFFF becomes -1 and yields no handles instead of a
    // huge number.
    auto count = static_cast<int32_t>(get_be32(body + 16));
    if (count <= 0) return ZYM2_SUCCESS;
    // A count of 200 in a 1024-byte body gives min(200, 1100, 125) = 125, so the loop cannot read
    // past the body.
    uint32_t n =
        std::min({static_cast<uint32_t>(count), kFindServerBatch, (len - kFindAnswerHeader) / 8});
    *taken = n;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t h = get_be64(body + kFindAnswerHeader + 8 * i);
        // own is asked with the session bit still set; the bit is cleared only for keep, so
        // 0x20005 is stored as 0x5.
        if ((h & kFindSessionBit) && !(own && own(h))) continue;
        if (!keep(h & ~kFindSessionBit)) return kFindServerFailed;
    }
    return ZYM2_SUCCESS;
}

}  // namespace

StatusCode find_merge_answer(FindMergeList &list, const uint8_t *body, uint32_t len,
                             const OwnSessionKey &own, uint32_t *taken) {
    // Merges directly in arrival order; for node order, collect each server's list first and merge
    // with find_merge_list.
    return read_answer(body, len, own, taken, [&](uint64_t h) { return add_once(list, h); });
}

StatusCode find_collect_answer(std::vector<uint64_t> &into, const uint8_t *body, uint32_t len,
                               const OwnSessionKey &own, uint32_t *taken, uint32_t limit) {
    return read_answer(body, len, own, taken, [&](uint64_t h) {
        // Duplicates count towards this limit, because they are removed only in the later merge.
        if (into.size() >= limit) return false;
        into.push_back(h);
        return true;
    });
}

StatusCode find_merge_list(FindMergeList &into, const std::vector<uint64_t> &from) {
    for (uint64_t h : from)
        if (!add_once(into, h)) return kFindServerFailed;
    return ZYM2_SUCCESS;
}

bool find_page_size(uint64_t room, uint32_t *page_size) {
    if (room < kFindAnswerHeader) return false;
    uint64_t n = (room - kFindAnswerHeader) / 8;
    *page_size = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    return true;
}

FindPage find_build_page(const FindMergeList &list, uint32_t index, uint32_t page_size) {
    FindPage p;
    size_t size = list.handles.size();
    // Also covers an empty list; it must come first, as size - index would wrap below zero.
    if (index >= size) {
        p.next_index = index;
        p.finished = true;
        return p;
    }
    p.count = static_cast<uint32_t>(size - index);
    size_t n = std::min<size_t>(page_size, p.count);
    p.handles.assign(list.handles.begin() + index, list.handles.begin() + index + n);
    p.next_index = static_cast<uint32_t>(index + n);
    // A page size of 0 is a count request: no handles, next_index unchanged, and finished at once,
    // since repeating it could never make progress.
    p.finished = p.next_index >= size || page_size == 0;
    p.status = p.finished ? ZYM2_SUCCESS : ZYM2_HSM_RESPONSE_TOO_SMALL;
    return p;
}

StatusCode find_parse_request(const uint8_t *msg, uint32_t len, FindKeyRequest *out) {
    *out = FindKeyRequest{};
    if (!msg || len < kFindRequestHeader) return kFindBadRequest;
    const uint32_t field = get_be32(msg + 28);
    // The field counts its own 12-byte header; below that the length would
    // wrap, and the template must lie within what came.
    if (field < 12 || uint64_t{20} + field > len) return kFindBadRequest;
    out->start_index = get_be32(msg);
    out->attr_count = get_be32(msg + 24);
    out->tmpl = msg + kFindRequestHeader;
    // A field of 112 means a 100-byte template, for which the message must have at least 20 + 112
    // = 132 bytes.
    out->tmpl_len = field - 12;
    return ZYM2_SUCCESS;
}

bool find_single_holds(const uint8_t *body, uint32_t len, uint32_t status, uint64_t key,
                       const OwnSessionKey &own) {
    if (!body || len < kFindAnswerHeader) return false;
    uint32_t n = kFindSingleBatch;
    if (status == ZYM2_SUCCESS) {
        const auto count = static_cast<int32_t>(get_be32(body + 16));
        if (count <= 0) return false;
        // The count only bounds the search with status 0; with 183 the limits are 32 and the
        // body's length.
        n = std::min(n, static_cast<uint32_t>(count));
    }
    n = std::min(n, (len - kFindAnswerHeader) / 8);
    const uint64_t want = key & ~kFindSessionBit;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t h = get_be64(body + kFindAnswerHeader + 8 * i);
        if ((h & ~kFindSessionBit) != want) continue;
        // Another application's session key does not end the loop, since a token key with the same
        // remaining bits may follow.
        if (!(h & kFindSessionBit) || (own && own(key | kFindSessionBit))) return true;
    }
    return false;
}

}  // namespace aw::ha

// See find_merge.h.
#include "find_merge.h"

#include <algorithm>

#include "byte_order.h"

namespace aw::ha {

StatusCode find_merge_answer(FindMergeList &list, const uint8_t *body, uint32_t len,
                             const OwnSessionKey &own, uint32_t *taken) {
    *taken = 0;
    if (!body || len < kFindAnswerHeader) return ZYM2_SUCCESS;
    auto count = static_cast<int32_t>(get_be32(body + 16));
    if (count <= 0) return ZYM2_SUCCESS;
    uint32_t n =
        std::min({static_cast<uint32_t>(count), kFindServerBatch, (len - kFindAnswerHeader) / 8});
    *taken = n;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t h = get_be64(body + kFindAnswerHeader + 8 * i);
        if ((h & kFindSessionBit) && !(own && own(h))) continue;
        h &= ~kFindSessionBit;
        if (list.seen.count(h)) continue;
        if (list.handles.size() >= list.limit) return kFindServerFailed;
        list.handles.push_back(h);
        list.seen.insert(h);
    }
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
    if (index >= size) {
        p.next_index = index;
        p.finished = true;
        return p;
    }
    p.count = static_cast<uint32_t>(size - index);
    size_t n = std::min<size_t>(page_size, p.count);
    p.handles.assign(list.handles.begin() + index, list.handles.begin() + index + n);
    p.next_index = static_cast<uint32_t>(index + n);
    p.finished = p.next_index >= size || page_size == 0;
    p.status = p.finished ? ZYM2_SUCCESS : ZYM2_HSM_RESPONSE_TOO_SMALL;
    return p;
}

}  // namespace aw::ha

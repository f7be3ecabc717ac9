// Fuzz target: a template find's server answers and the application's page
// requests. Input: one byte of list limit (x 64, 0: the real limit), u32
// page index, u32 reply room, then answers {u16 length; body}. Nothing may
// be read outside an answer, the list keeps each handle once without the
// session bit, and a page lies within the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "byte_order.h"
#include "find_merge.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t len) {
    using namespace aw::ha;
    if (len < 9) return 0;
    FindMergeList list;
    if (in[0]) list.limit = in[0] * 64u;
    uint32_t index = get_be32(in + 1), room = get_be32(in + 5);
    // Session keys whose handle has bit 18 clear count as the application's.
    OwnSessionKey own = [](uint64_t h) { return (h & 0x40000) == 0; };
    for (size_t at = 9; at + 2 <= len;) {
        size_t n = std::min<size_t>(get_be16(in + at), len - at - 2);
        // A copy of exactly the answer's bytes, so a read past it is caught.
        std::vector<uint8_t> body(in + at + 2, in + at + 2 + n);
        uint32_t taken = 0;
        size_t before = list.handles.size();
        StatusCode rc = find_merge_answer(list, body.empty() ? nullptr : body.data(),
                                          static_cast<uint32_t>(n), own, &taken);
        check(rc == 0 || rc == kFindServerFailed);
        check(taken <= kFindServerBatch && (n < 24 ? taken == 0 : taken <= (n - 24) / 8));
        check(list.handles.size() - before <= taken && list.handles.size() <= list.limit);
        at += 2 + n;
    }
    std::set<uint64_t> unique(list.handles.begin(), list.handles.end());
    check(unique.size() == list.handles.size() && unique.size() == list.seen.size());
    for (uint64_t h : list.handles) check((h & kFindSessionBit) == 0);
    uint32_t page_size = 0;
    if (!find_page_size(room, &page_size)) return 0;
    FindPage p = find_build_page(list, index, page_size);
    check(p.handles.size() <= page_size && p.handles.size() <= p.count);
    check(index >= list.handles.size() ? p.count == 0 && p.status == 0
                                       : p.count == list.handles.size() - index);
    for (size_t i = 0; i < p.handles.size(); ++i) check(p.handles[i] == list.handles[index + i]);
    return 0;
}

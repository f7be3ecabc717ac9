// Fuzz target: an application's template find request and the server
// answers read for it, as the operation reads them. Input: u32 reply room,
// u16 request length and the request, then answers {u8 status selector;
// u16 length; body} (selector even: 0, odd: 183). A request is refused or
// its template lies inside it; nothing is read outside a request or an
// answer; the page comes from the request's index and fits its room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    if (len < 6) return 0;
    const uint32_t room = get_be32(in);
    const size_t req_len = std::min<size_t>(get_be16(in + 4), len - 6);
    // Exact copies, so a read past either is caught.
    std::vector<uint8_t> req(in + 6, in + 6 + req_len);
    FindKeyRequest r;
    const StatusCode rc =
        find_parse_request(req.empty() ? nullptr : req.data(), static_cast<uint32_t>(req_len), &r);
    if (rc != 0) {
        check(rc == kFindBadRequest && r.tmpl == nullptr);
        return 0;
    }
    check(r.tmpl >= req.data() + 32 && r.tmpl + r.tmpl_len <= req.data() + req.size());
    uint32_t page_size = 0;
    if (!find_page_size(room, &page_size)) return 0;

    FindMergeList list;
    OwnSessionKey own = [](uint64_t h) { return (h & 0x40000) == 0; };
    for (size_t at = 6 + req_len; at + 3 <= len;) {
        const uint32_t status = (in[at] & 1) ? ZYM2_HSM_RESPONSE_TOO_SMALL : 0;
        const size_t n = std::min<size_t>(get_be16(in + at + 1), len - at - 3);
        std::vector<uint8_t> body(in + at + 3, in + at + 3 + n);
        const uint8_t *b = body.empty() ? nullptr : body.data();
        const auto blen = static_cast<uint32_t>(n);
        uint32_t taken = 0;
        const StatusCode mrc = find_merge_answer(list, b, blen, own, &taken);
        check(mrc == 0 || mrc == kFindServerFailed);
        check(taken <= kFindServerBatch && (n < 24 ? taken == 0 : taken <= (n - 24) / 8));
        find_single_holds(b, blen, status, r.start_index, own);
        at += 3 + n;
    }
    const FindPage p = find_build_page(list, r.start_index, page_size);
    check(p.handles.size() <= page_size && p.next_index >= r.start_index);
    check(24 + 8 * uint64_t{p.handles.size()} <= uint64_t{room});
    check(r.start_index >= list.handles.size() ? p.count == 0 && p.status == 0
                                               : p.count == list.handles.size() - r.start_index);
    return 0;
}

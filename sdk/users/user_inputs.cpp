// The user command body, the optional inputs of the user commands and the
// checks they share. Stateless.
#include "user_inputs.h"

#include <cstdio>
#include <cstring>

#include "returned_length.h"

namespace zym2 {

// Packs the fields the user commands have in common into byte buffers and judges lengths, both
// those a caller passes in and those a reply reports. A UserInputs object fills its two elements
// at construction; byte11 gives the flag bits that announce them and append_to puts them on the
// Request, both testing the same pointers, so flags and inputs agree.
void user_body(Body &b, uint32_t flags, uint32_t handle, uint32_t user_type, const char *name,
               uint32_t name_len, uint32_t second_len) {
    b.flags(flags).handle(handle).u32(20, user_type).u32(24, name_len);
    b.text(28, name, name_len, kUserNameChars).u32(60, second_len);
}

void attr_element(uint8_t out[kAttrElement], uint32_t count, uint32_t template_len,
                  bool host_count) {
    Body b(out, kAttrElement);
    if (host_count)
        std::memcpy(out + 4, &count, 4);
    else
        b.u32(4, count);
    // The length counts the element itself: a 100-byte template is announced as 112.
    b.u32(8, template_len + kAttrElement);
}

UserInputs::UserInputs(const UserExtras &e) : e_(e) {
    if (e_.attr_template) attr_element(attr_, e_.attr_count, e_.template_len, false);
    if (e_.partition) {
        Body p(partition_);
        p.u32(0, e_.partition_len).text(4, e_.partition, e_.partition_len, kPartitionNameChars + 1);
    }
}

uint8_t UserInputs::byte11() const {
    return (e_.attr_template ? 0x01 : 0) | (e_.partition ? 0x40 : 0);
}

void UserInputs::append_to(Request &r) {
    if (e_.pubkey) r.in(e_.pubkey, kPubkeyBlock);
    if (e_.signature) r.in(e_.signature, kSignatureBlock);
    if (e_.attr_template) r.in(attr_, kAttrElement).in_opt(e_.attr_template, e_.template_len);
    if (e_.partition) r.in(partition_, kPartitionElement);
}

StatusCode check_partition_name(const char *partition, uint32_t len) {
    if (!partition) return ZYM2_SUCCESS;
    // Counting stops at 16, so a 15-character name passes only if its 16th byte is the terminator.
    if (len < 1 || len > kPartitionNameChars ||
        strnlen(partition, kPartitionNameChars + 1) != len) {
        std::printf("\n Invalid partition name len [%d] and Max len [%d]\n", len,
                    kPartitionNameChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

StatusCode report_length(StatusCode rc, uint32_t reported, uint32_t capacity, uint32_t delivered,
                         uint32_t *len, bool needed_on_183) {
    bool kept = rc == ZYM2_SUCCESS || (needed_on_183 && rc == kHsmBufferSmall);
    if (kept && beyond_arrival("returned length", reported, capacity, delivered))
        return ZYM2_ERR_INVALID_MEMCPY;
    if (rc == ZYM2_SUCCESS && reported > capacity) {
        *len = reported;
        return kMoreThanBuffer;
    }
    // After a failure that reports 300 for a 256-byte buffer the caller gets 256; on a list's 183
    // it gets 300.
    bool needed = needed_on_183 && rc == kHsmBufferSmall;
    *len = needed || reported <= capacity ? reported : capacity;
    return rc;
}

}  // namespace zym2

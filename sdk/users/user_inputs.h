// What the user commands share: the 64-byte user command body, the
// optional inputs behind it (public-key block, signature block,
// user-attribute element with its template, partition element) each with
// its flag bit, the name and partition checks, and the rule for a length
// the HSM reports into a caller's length. Stateless, any thread.
#ifndef ZYM2_USER_INPUTS_H
#define ZYM2_USER_INPUTS_H

#include <cstdint>

#include "request_frame.h"

namespace zym2 {

constexpr uint32_t kUserBody = 64;
constexpr uint32_t kUserNameChars = 32;
constexpr uint32_t kPartitionNameChars = 15;
constexpr uint32_t kPartitionElement = 84;
constexpr uint32_t kAttrElement = 12;
constexpr uint32_t kPubkeyBlock = 512;
constexpr uint32_t kSignatureBlock = 256;
constexpr StatusCode kInvalidParams = 0x81;  // 129
constexpr StatusCode kMoreThanBuffer = 0x4000020E;
constexpr StatusCode kHsmBufferSmall = 183;

// The user command body: flag bytes 8-11 as given, the masked handle, the
// user type, the name (length at 24, text at 28-59) and the length of the
// second input at 60.
void user_body(Body &b, uint32_t flags, uint32_t handle, uint32_t user_type, const char *name,
               uint32_t name_len, uint32_t second_len);

// The user-attribute element: count at 4 (in host order where a command
// says so) and the template length + 12 at 8.
void attr_element(uint8_t out[kAttrElement], uint32_t count, uint32_t template_len,
                  bool host_count);

// The optional inputs a user command sends behind its second input, in
// this order; each is sent only when given.
struct UserExtras {
    const uint8_t *pubkey = nullptr;     // 512 bytes
    const uint8_t *signature = nullptr;  // 256 bytes
    const uint8_t *attr_template = nullptr;
    uint32_t template_len = 0;
    uint32_t attr_count = 0;
    const char *partition = nullptr;
    uint32_t partition_len = 0;
};

class UserInputs {
  public:
    explicit UserInputs(const UserExtras &e);
    // The bits of flag byte 11 the inputs set: 0x01 template, 0x40 partition.
    uint8_t byte11() const;
    void append_to(Request &r);

  private:
    UserExtras e_;
    uint8_t attr_[kAttrElement] = {};
    uint8_t partition_[kPartitionElement] = {};
};

// A partition name, when given: 1 to 15 characters and its length equal to
// the text's counted up to 16; else the message and 0x4000021c.
StatusCode check_partition_name(const char *partition, uint32_t len);

// A length the HSM reported for a buffer of `capacity` bytes of which
// `delivered` arrived: on success more than the buffer is 0x4000020e with
// the needed length, and within it more than arrived 0x44400085 (the length
// left as it was; so too on a list's 183, whose entries the caller keeps);
// after any other result no more than the buffer is reported, but a list's
// 183 (`needed_on_183`) keeps the size the next page needs.
StatusCode report_length(StatusCode rc, uint32_t reported, uint32_t capacity, uint32_t delivered,
                         uint32_t *len, bool needed_on_183 = false);

}  // namespace zym2

#endif

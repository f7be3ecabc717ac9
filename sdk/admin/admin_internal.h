// What the administration builders share: the partition-name field, the
// HSM-information read that never takes a target, the failure line of the
// partition commands, the SDK clean-up after zeroisation and initialisation
// end, and the HSM's lengths checked before anything is copied from them.
// Stateless, any thread.
#ifndef ZYM2_ADMIN_INTERNAL_H
#define ZYM2_ADMIN_INTERNAL_H

#include <cstdint>

#include "request_frame.h"
#include "zym2_info.h"

namespace zym2 {

constexpr uint32_t kPartitionChars = 15;
constexpr uint32_t kPartitionField = 16;
constexpr uint32_t kReplyLen = 16;
// The line number the partition commands print with their failures.
constexpr int kPartitionIoctlLine = 12024;

constexpr StatusCode kBufferTooSmall = 0x4000020E;

// HSM information for the SDK's own use (create partition): never a
// SendTarget, whatever the build.
StatusCode read_hsm_info(uint32_t handle, HsmInfo *info, uint32_t flags);

// "\nioctl error %d at line %d\n" with the partition commands' line.
void print_ioctl_error(StatusCode rc);

// After a successful zeroisation or initialisation end with its flag: the
// SDK's daemon connections go where the build says so.
void cleanup_after_zeroise();

// A length the HSM reported, good when it fits both the caller's buffer
// and what the answer delivered; otherwise prints what did not fit and the
// caller returns 0x44400085 without writing from it.
bool reported_fits(const char *what, uint64_t reported, uint64_t buffer, uint64_t delivered);

}  // namespace zym2

#endif

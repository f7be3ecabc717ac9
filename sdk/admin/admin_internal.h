// What the administration builders share: the partition-name field, the
// HSM-information read that never takes a target, the failure line of the
// partition commands, the SDK clean-up after zeroisation and initialisation
// end, and the HSM's lengths checked before anything is copied from them.
// Stateless, any thread.
#ifndef ZYM2_ADMIN_INTERNAL_H
#define ZYM2_ADMIN_INTERNAL_H

#include <cstdint>

#include "request_frame.h"
#include "returned_length.h"
#include "zym2_info.h"

namespace zym2 {

constexpr uint32_t kPartitionChars = 15;
constexpr uint32_t kPartitionField = 16;
constexpr uint32_t kReplyLen = 16;
// The line number the partition commands print with their failures.
constexpr int kPartitionIoctlLine = 12024;

// HSM information for the SDK's own use (create partition): never a
// SendTarget, whatever the build.
StatusCode read_hsm_info(uint32_t handle, HsmInfo *info, uint32_t flags);

// "\nioctl error %d at line %d\n" with the partition commands' line.
void print_ioctl_error(StatusCode rc);

// After a successful zeroisation or initialisation end with its flag: the
// SDK's daemon connections go where the build says so.
void cleanup_after_zeroise();


}  // namespace zym2

#endif

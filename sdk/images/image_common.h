// The image begins that the update drivers call besides the exported
// messages: the flag word goes out as given (bootloader: bit 1 added).
// Internal to the SDK; stateless.
#ifndef ZYM2_IMAGE_COMMON_H
#define ZYM2_IMAGE_COMMON_H

#include "zym2_status.h"

extern "C" {
StatusCode Zym2FirmwareUpdateBeginCommon(uint32_t handle, uint32_t begin_value, uint32_t flags);
StatusCode Zym2BootloaderUpdateBeginCommon(uint32_t handle, uint32_t begin_value, uint32_t flags);
}

#endif

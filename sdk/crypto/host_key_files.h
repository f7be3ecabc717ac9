// Key files of the host crypto helpers: opening one for writing so that no
// other user can read it, writing a whole one, and the per-device file
// names under "/opt/hsm" (AW_ROOT moves them). Stateless; any thread.
#ifndef ZYM2_HOST_KEY_FILES_H
#define ZYM2_HOST_KEY_FILES_H

#include <cstddef>
#include <cstdint>

#include "zym2_status.h"

namespace hostcrypto {

// Opens path for writing, truncated: a new file gets mode 0600, an
// existing one is set to 0600; a symbolic link in its place is refused.
// The descriptor, or -1 with errno set.
int open_key_file(const char *path);

// The whole of data into a key file opened as above. 0; 0x4000021c NULL
// path or data; 0x40000229 cannot open ("Could not open file '%s' for
// writing.\n"); 0x40000224 short write.
StatusCode write_key_file(const char *path, const uint8_t *data, uint32_t len);

// "<hsm>/vtqx<dev>/<name>_<partition>" where <hsm> is "/opt/hsm" as the
// fixed-path switch gives it, in buf (len bytes); false when it does not fit.
bool device_file_path(char *buf, size_t len, uint32_t dev, const char *name, uint32_t partition);

}  // namespace hostcrypto

#endif

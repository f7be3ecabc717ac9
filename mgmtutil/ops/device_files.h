// The per-device key files under "/opt/hsm" (moved under AW_ROOT in
// tests): "<dir>/vtqx<device>/<name>_<partition>", the partition taken from
// the session handle. Key material is written readable by its owner only.
// Shell thread.
#ifndef AMBERW_DEVICE_FILES_H
#define AMBERW_DEVICE_FILES_H

#include <cstddef>
#include <cstdint>

namespace amberw {

constexpr size_t kDevicePathMax = 256;
constexpr uint32_t kMgmtDevice = 0;
constexpr size_t kDeviceKeyLen = 32;

inline uint32_t partition_of(uint32_t session_handle) {
    return (session_handle >> 24) & 0x3f;
}

// The device folder; false when it does not fit kDevicePathMax.
bool device_dir_path(char *buf, size_t len);
// A file of the device folder for the partition; false when it does not fit.
bool device_file_path(char *buf, size_t len, uint32_t session_handle, const char *name);
// Creates the device folder (owner only); an existing directory is taken
// as it is. 0, or an errno value (ENOTDIR for an existing non-directory).
int make_device_dir(const char *path);
// Writes the whole file, created or truncated with mode 0600. 0 or -1.
int write_private_file(const char *path, const uint8_t *data, size_t len);
// Reads a file of exactly `len` bytes. 0; -1 when it is missing; -2 when it
// cannot be read whole or is of another length.
int read_exact_file(const char *path, uint8_t *data, size_t len);

}  // namespace amberw

#endif

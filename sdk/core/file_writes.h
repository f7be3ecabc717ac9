// The SDK's file writer: never through a link planted at the path, never
// into anything but a regular file, with the mode the caller names. Each
// call opens and closes its own file; any thread.
#ifndef ZYM2_FILE_WRITES_H
#define ZYM2_FILE_WRITES_H

#include <sys/types.h>

#include <cstdint>

#include "zym2_status.h"

namespace zym2 {

// Mode of files that name keys or hold backup secrets: the owner's alone.
constexpr mode_t kPrivateFileMode = 0600;
// Mode of other files, the process umask applying as fopen's would.
constexpr mode_t kSharedFileMode = 0666;

enum class WriteKind { kTruncate, kAppend };

// Writes `len` bytes of `data` (none for a clear) to `path`, printing
// nothing. A private mode is set on an existing file too. A link, a pipe or
// any other non-regular file at the path, or one that cannot be opened:
// 0x40000229; a short write: 0x40000224 with its errno in *err when given.
StatusCode write_whole_file(const char *path, const uint8_t *data, uint32_t len, WriteKind kind,
                            mode_t mode, int *err = nullptr);
// The messages write_file prints for such a result ("Could not open file
// '%s' for writing.\n", "fwrite failure on file %s : %s\n"); returns `rc`.
StatusCode report_write(const char *path, StatusCode rc, int err);

}  // namespace zym2

#endif

// Small helpers every part of the tool shares: the fatal / not-fatal sort
// of statuses, random test data, the key-type menu mapping, digest lengths.
#ifndef PERFTOOL_PERF_UTIL_H
#define PERFTOOL_PERF_UTIL_H

#include <cstdint>

#include "zym2_status.h"

namespace perftool {

// 0 when `status` is not fatal, 1 when it is; the transient statuses are
// not fatal only when the low byte of `transient_ok` is not 0.
int check_return_value(StatusCode status, uint32_t transient_ok);

// Fills `size` bytes of `buf` from /dev/urandom and returns `buf`; null
// (after a message) when the file cannot be opened. The tool's own
// function, not getrandom(2).
uint8_t *getrandom(uint8_t *buf, uint32_t size);

// Key-type menu index → key type: 0 RSA (0), 1 AES (31), 2 3DES (21); -1
// after a message for any other.
int32_t getKeyType(int index);

// Digest length of hash types 1..11 (the eleven-entry table; entry 7 is
// 16); 0 for any other.
uint32_t digest_length(uint32_t hash_type);

}  // namespace perftool

#endif

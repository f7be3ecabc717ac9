// What the generate-and-wrap commands share with their tests: the pair's
// attribute dumps.
#ifndef KEYUTIL_ATOMIC_WRAP_H
#define KEYUTIL_ATOMIC_WRAP_H

#include <cstdint>

#include "zym2_status.h"

namespace keyutil {

// The pair's two attribute dumps from the `returned` bytes of the attribute
// buffer: the public key's block (its 12-byte header and the template whose
// length bytes 8..11 hold) from the start, the private key's block after
// it. Only bytes the HSM returned are written: a private block outside them
// writes no file and gives 0x44400085. 0x40000229 when a file cannot be
// opened.
StatusCode dump_pair_attributes(const char *pub_path, const char *priv_path, const uint8_t *buf,
                                uint32_t returned);

}  // namespace keyutil

#endif

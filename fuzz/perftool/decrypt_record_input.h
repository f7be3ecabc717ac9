// The input of fuzz_kestrix_decrypt_record, shared by the target and its
// seed writer: a FuzzedDataProvider stream that names the call's arguments,
// then the one answer its request gets (hook_answers.h: status flag, status,
// payload length, payload).
#ifndef AW_FUZZ_DECRYPT_RECORD_INPUT_H
#define AW_FUZZ_DECRYPT_RECORD_INPUT_H

#include <cstddef>
#include <cstdint>

namespace recordfuzz {

// Every cipher code of a known kind (AEAD, 16- and 8-byte blocks, stream).
constexpr uint32_t kCiphers[] = {4, 6, 5, 7, 12, 13, 14, 15, 8, 9, 11};
// Each version family: the old split-PRF codes, the 1024 family and 2048
// with their extra fields, the codes above 2048.
constexpr uint32_t kVersions[] = {0, 1, 2, 1024, 1025, 2048, 2049, 3072, 0x0c00};
// Hash types are taken in 0..kMaxHash (0 and 12 are refused unsent).
constexpr uint32_t kMaxHash = 12;
// One past the record limit, so the limit's refusal is reached.
constexpr uint32_t kMaxRecord = 0x4401;
// The record plus the discarded block + 8 bytes, and some over.
constexpr size_t kMaxPayload = kMaxRecord + 64;

// Taken in this order, then the answer.
struct Args {
    size_t cipher;  // index into kCiphers
    uint32_t hash;
    size_t version;  // index into kVersions
    bool side_one;
    uint32_t record_kind;  // 0..15
    uint32_t record_len;   // 0..kMaxRecord
    bool output;           // an output buffer, else NULL
    bool plain_len;        // a plaintext-length out-pointer, else NULL
    bool nonblocking;      // request type 1, with a request-id out-pointer
};

}  // namespace recordfuzz

#endif

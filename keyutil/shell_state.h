// The shell's process-wide state: one thread, one session, one argument
// vector. Slot 0 of the vector is the program path and is never freed;
// slots 1..99 hold the current line's words (heap copies) until the command
// has run.
#ifndef KEYUTIL_SHELL_STATE_H
#define KEYUTIL_SHELL_STATE_H

#include <cstddef>
#include <cstdint>

#include "zym2_status.h"

namespace keyutil {

constexpr int kVectorSlots = 102;
constexpr int kMaxWords = 98;           // a line of more words is refused
constexpr size_t kMaxWordLen = 1399;    // characters of one word
constexpr size_t kMaxQuotedLen = 1398;  // characters of one quoted value
constexpr size_t kLineLimit = 3000;     // a line keeps at most 2999 characters
constexpr StatusCode kExitRequested = 0x40000228;
constexpr StatusCode kInvalidArgument = 0x4000021c;
constexpr StatusCode kAttestationFailed = 0x44400119;
constexpr uint32_t kNoRequest = 0xFFFFFFFFu;  // "no request was sent"

extern uint32_t session_handle;
extern uint32_t application_id;
extern char partition_name[16];
extern int8_t fipsState;
extern char *vector[kVectorSlots];
extern int word_count;

// Frees slots 1..99 and resets the word count to 1.
void free_vector_words();

// "CRITICAL ERR" and abort: the shell's answer to a failed allocation.
[[noreturn]] void critical_out_of_memory();

}  // namespace keyutil

#endif

// The input of fuzz_admin_replies, shared by the target and its seed
// writer: a FuzzedDataProvider stream that names the call, its arguments,
// then one answer per request the call sends (status, payload).
#ifndef AW_FUZZ_ADMIN_REPLIES_INPUT_H
#define AW_FUZZ_ADMIN_REPLIES_INPUT_H

#include <cstddef>
#include <cstdint>

namespace adminfuzz {

// The call whose decoder the answers feed, taken first.
enum class Call : int {
    kPartitionCount,
    kAllPartitions,
    kAuditLogs,  // then the number of logs asked, 0..68
    kAuditInfo,
    kAuditSign,
    kDumpFetch,  // then the buffer size, 1..4096
    kDumpIt,
    kCoreDump,
    kErrorLogs,
    kStats,        // then the buffer size, 0..12000
    kPrivateData,  // then the bytes asked, 0..20000
    kLast = kPrivateData
};

// Per answer: a status flag (bool), the status when the flag is set, the
// payload length (0..kMaxPayload) and that many bytes.
constexpr size_t kMaxPayload = 9000;
// Requests beyond this many in one input are refused (a dump loop ends).
constexpr int kMaxAnswers = 8;
constexpr uint32_t kRefused = 0x40000087;

}  // namespace adminfuzz

#endif

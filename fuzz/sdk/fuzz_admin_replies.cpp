// Arbitrary answers to the administration calls that decode counts, lengths
// and records from the HSM (partition count, all partitions, audit log,
// debug and core dumps, error logs, statistics, private data), through a
// direct-build hook that scatters them as the transports do, lowering each
// output's size to what came. Every caller buffer is allocated at its exact
// size, so ASan sees any write past it; a 0 result that reports a length
// beyond a buffer, or beyond the bytes that arrived in it, aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "admin_replies_input.h"
#include "hook_answers.h"
#include "zym2_hsm_admin.h"
#include "zym2_info.h"
#include "zym2_partitions.h"

namespace {

using adminfuzz::Call;

template <typename T>
std::unique_ptr<T[]> exact(size_t n) {
    return std::unique_ptr<T[]>(new T[n ? n : 1]());
}

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t kHandle = 0x01004001;

void run(Call call, FuzzedDataProvider &f) {
    switch (call) {
        case Call::kPartitionCount: {
            uint8_t count = 0;
            auto bytes = exact<uint8_t>(33);
            auto a1 = exact<uint32_t>(33), a2 = exact<uint32_t>(33), a3 = exact<uint32_t>(33);
            Zym2GetPartitionCount(kHandle, &count, bytes.get(), a1.get(), a2.get(), a3.get());
            break;
        }
        case Call::kAllPartitions: {
            auto parts = exact<PartitionInfo>(ZYM2_MAX_PARTITIONS);
            uint32_t o[8];
            Zym2GetAllPartitionInfo(kHandle, parts.get(), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5],
                                    &o[6], &o[7]);
            break;
        }
        case Call::kAuditLogs: {
            uint32_t n = f.ConsumeIntegralInRange<uint32_t>(0, ZYM2_AUDIT_MAX_LOGS);
            auto logs = exact<uint8_t>(n * ZYM2_AUDIT_LOG_SIZE);
            AuditLogArgs a{};
            a.handle = kHandle;
            a.num_logs = n;
            a.logs = n ? logs.get() : nullptr;
            if (Zym2GetAuditLogs(&a) == ZYM2_SUCCESS && n)
                check(a.count <= n &&
                      uint64_t{a.count} * ZYM2_AUDIT_LOG_SIZE <=
                          hookfuzz::arrived_in(logs.get(), n * ZYM2_AUDIT_LOG_SIZE));
            break;
        }
        case Call::kAuditInfo: {
            AuditLogArgs a{};
            Zym2GetAuditLogInfo(&a);
            break;
        }
        case Call::kAuditSign: {
            auto value = exact<uint8_t>(32), sig = exact<uint8_t>(256);
            uint64_t out;
            Zym2GetAuditSign(kHandle, 1, 5, value.get(), sig.get(), &out);
            break;
        }
        case Call::kDumpFetch: {
            uint32_t size = f.ConsumeIntegralInRange<uint32_t>(1, ZYM2_DUMP_PIECE);
            auto buf = exact<uint8_t>(size);
            uint32_t len = size;
            if (Zym2DumpItFetch(kHandle, buf.get(), &len) == ZYM2_SUCCESS)
                check(len <= size && len <= hookfuzz::arrived_in(buf.get(), size));
            break;
        }
        case Call::kDumpIt:
            Zym2DumpIt(kHandle, "/dev/null");
            break;
        case Call::kCoreDump:
            Zym2GetCoreDump(kHandle, "/dev/null", 1, 0, 1);
            break;
        case Call::kErrorLogs: {
            auto buf = exact<uint8_t>(ZYM2_ERROR_LOG_SIZE);
            ErrorLogArgs a{kHandle, ZYM2_ERROR_LOG_SIZE, buf.get()};
            if (Zym2GetHSMErrorLogs(&a) == ZYM2_SUCCESS)
                check(a.len <= ZYM2_ERROR_LOG_SIZE &&
                      a.len <= hookfuzz::arrived_in(buf.get(), ZYM2_ERROR_LOG_SIZE));
            break;
        }
        case Call::kStats: {
            uint32_t size = f.ConsumeIntegralInRange<uint32_t>(0, 12000);
            auto buf = exact<uint8_t>(size);
            uint32_t len = size;
            StatsArgs a{buf.get(), &len, kHandle, 0x0602, 2, {0, 1}};
            if (Zym2GetHSMStats(&a) == ZYM2_SUCCESS)
                check(len <= size && len <= hookfuzz::arrived_in(buf.get(), size));
            break;
        }
        case Call::kPrivateData: {
            uint32_t size = f.ConsumeIntegralInRange<uint32_t>(0, 20000);
            auto buf = exact<uint8_t>(size);
            uint32_t len = size;
            if (Zym2GetPartnPriveData(kHandle, "P1", 2, buf.get(), &len, 0) == ZYM2_SUCCESS)
                check(len <= size && len <= hookfuzz::arrived_in(buf.get(), size));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The calls print their messages (and a core dump) to standard output.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    hookfuzz::install({adminfuzz::kMaxAnswers, adminfuzz::kMaxPayload, adminfuzz::kRefused});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider f(data, size);
    hookfuzz::begin_input(&f);
    auto call = static_cast<Call>(f.ConsumeIntegralInRange<int>(0, static_cast<int>(Call::kLast)));
    run(call, f);
    hookfuzz::end_input();
    return 0;
}

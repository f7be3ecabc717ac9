// Arbitrary answers to the backup, restore, key-backup-key, certificate and
// cloning calls that decode sizes and lengths from the HSM, through a
// direct-build hook that scatters them as the transports do, lowering each
// output's size to what came. Every caller buffer is allocated at its exact
// size, so ASan sees any write past it; a 0 result that reports more than
// the buffer holds, or than arrived in it, aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "backup_replies_input.h"
#include "hook_answers.h"
#include "zym2_backup.h"
#include "zym2_certs.h"

namespace {

using backupfuzz::Call;

// A size of 0 still allocates one byte, so the callee gets a valid non-null pointer along with a
// capacity of 0. The trailing parentheses zero the bytes, so no call reads uninitialised memory
// from them.
std::unique_ptr<uint8_t[]> exact(size_t n) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]());
}

// A zeroed heap object of exactly the struct's size, so a write past the struct's end is as
// visible to ASan as one past a byte buffer.
template <typename T>
std::unique_ptr<T> one() {
    return std::unique_ptr<T>(new T());
}

// A length a 0 result reports for a buffer of `cap` bytes: within it and,
// for a buffer that was handed over, within what the answer brought (a
// capacity of 0 makes the length a size only).
bool came(uint64_t len, uint32_t cap, const std::unique_ptr<uint8_t[]> &buf) {
    // With cap 64 and 40 bytes arrived, a length of 40 passes and 41 fails although it would fit.
    // With cap 0 only a length of 0 passes and the arrival record is not consulted. len is 64 bits
    // wide so that callers can pass sums and products that have not wrapped.
    return len <= cap && (cap == 0 || len <= hookfuzz::arrived_in(buf.get(), cap));
}

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t kHandle = 0x01004001;

// Handles the backup calls and ignores any other selector through the default case, which is why
// the entry point can pass the same input to all three runners.
void run_backup(Call call, uint32_t cap, int variant) {
    auto buf = exact(cap);
    uint32_t len = cap;
    switch (call) {
        case Call::kBackupBegin: {
            auto p = one<BackupPrecursor>();
            Zym2BackupBeginWithPrecursor(kHandle, 0, 1, p.get());
            break;
        }
        case Call::kBackupConfig:
            if (Zym2BackupConfig(kHandle, 0, buf.get(), &len) == 0) check(came(len, cap, buf));
            break;
        case Call::kBackupHsmConfig:
            if (Zym2BackupHSMConfig(kHandle, buf.get(), &len, 0) == 0) check(came(len, cap, buf));
            break;
        case Call::kBackupUsers: {
            uint32_t count = 0, index = 0;
            if (Zym2BackupUsersFromIndex(kHandle, 0, &index, buf.get(), &len, &count, 1) == 0)
                check(came(uint64_t{count} * len, cap, buf));
            break;
        }
        case Call::kBackupHsmUsers: {
            uint32_t count = 0, index = 0;
            // No reported length is compared here; only the exact allocation of buf guards this
            // call.
            Zym2BackupHSMUsersFromIndex(kHandle, &index, buf.get(), &len, &count, 1, 0);
            break;
        }
        case Call::kBackupKey:
            // Variant 1 passes no buffer but still a capacity in len. Nothing can arrive in a null
            // buffer, so whatever length comes back is accepted.
            if (Zym2BackupKey(kHandle, 0, 3, variant == 1 ? nullptr : buf.get(), &len) == 0)
                check(variant == 1 || came(len, cap, buf));
            break;
        case Call::kBackupObject:
            if (Zym2BackupObject(kHandle, 0, 3, 13, buf.get(), &len) == 0)
                check(came(len, cap, buf));
            break;
        case Call::kBackupEnd: {
            // Used by the variant 1 call only. Neither has a length reported back, so their exact
            // sizes are what exposes an overrun.
            auto sig = exact(256), digest = exact(32);
            StatusCode rc = variant == 1 ? Zym2BackupEnd3(kHandle, 0, 0, 1, digest.get(), 32,
                                                          buf.get(), &len, sig.get())
                                         : Zym2BackupEnd2(kHandle, 0, 0, buf.get(), &len);
            if (rc == 0) check(came(len, cap, buf));
            break;
        }
        default:
            break;
    }
}

void run_restore_and_kbk(Call call, uint32_t cap, int variant) {
    switch (call) {
        case Call::kRestoreUsers: {
            // Variant 0 restores 1 record, variant 1 restores 31 and variant 2 restores 61, so
            // larger variants send longer record lists. At 16 bytes a record, 31 records take 496
            // bytes.
            uint32_t count = 30 * static_cast<uint32_t>(variant) + 1, restored = 0;
            auto records = exact(count * 16);
            Zym2RestoreUsersFromIndex(kHandle, 0, records.get(), 16, &restored, count, 1);
            break;
        }
        case Call::kRestoreKey: {
            auto data = exact(64);
            uint64_t key = 0;
            Zym2RestoreKey(kHandle, 0, 1, data.get(), 64, &key);
            break;
        }
        case Call::kExportKbk: {
            auto buf = exact(cap);
            uint32_t len = cap, len2 = 0, len3 = 0;
            uint32_t mode = variant == 0 ? 0 : 3;
            if (Zym2ExportKBK(kHandle, buf.get(), &len, &len2, &len3, 0, mode) == 0)
                check(came(uint64_t{len} + (mode == 0 ? uint64_t{len2} + len3 : 0), cap, buf));
            break;
        }
        case Call::kKbkSlotInfo: {
            auto info = one<KbkSlotInfo>();
            Zym2GetKBKSlotInfo(kHandle, 255, 0, info.get());
            break;
        }
        default:
            break;
    }
}

// Cases that fill buf leave their result in rc and share the check at the end; the others must
// return before it.
void run_certs(Call call, uint32_t cap, int variant) {
    auto buf = exact(cap);
    uint32_t len = cap;
    StatusCode rc = ZYM2_SUCCESS;
    switch (call) {
        case Call::kPeerCertVerify: {
            auto cert = exact(40);
            rc = Zym2CertAuthPeerCertVerify(kHandle, cert.get(), 40, 0, buf.get(), &len);
            break;
        }
        case Call::kCertRequest:
            rc = Zym2GetCertReq(kHandle, ZYM2_CERT_PARTITION, buf.get(), &len);
            break;
        case Call::kGetCert: {
            uint32_t version = 0;
            rc = variant == 1
                     ? Zym2GetCert2(kHandle, ZYM2_CERT_PARTITION_TA, buf.get(), &len, 1, &version)
                     : Zym2GetCert(kHandle, ZYM2_CERT_PARTITION, buf.get(), &len);
            break;
        }
        case Call::kSourceRandom: {
            auto random = exact(64);
            Zym2GetSourceRandom(kHandle, 0, random.get());
            // Returns early because the output went to random and no length is reported. len still
            // equals cap and nothing was delivered to buf, so the shared check would abort on any
            // nonzero cap.
            return;
        }
        case Call::kValidateCert: {
            auto random = exact(64), own = exact(64), cert = exact(40);
            // The two low bits of variant choose the optional outputs: 0 passes neither, 1 only
            // own, 2 only buf, 3 both.
            rc = Zym2ValidateCert(kHandle, 0, cert.get(), 40, random.get(), nullptr, 0,
                                  variant & 1 ? own.get() : nullptr,
                                  variant & 2 ? buf.get() : nullptr, &len);
            // When buf was not passed, nothing can have arrived in it; a capacity of 0 skips that
            // lookup and accepts only a reported length of 0.
            if (!(variant & 2)) cap = 0;
            break;
        }
        case Call::kSourceKeyExchange:
            rc = Zym2SourceKeyExchange(kHandle, 0, buf.get(), &len);
            break;
        case Call::kClone: {
            auto data = exact(100);
            switch (variant) {
                case 0:
                    rc = Zym2CloneSourceInit(kHandle, buf.get(), &len);
                    break;
                case 1:
                    rc = Zym2CloneTargetInit(kHandle, data.get(), 100, buf.get(), &len);
                    break;
                case 2:
                    rc = Zym2CloneSourceStage1(kHandle, data.get(), 100, buf.get(), &len);
                    break;
                default:
                    rc = Zym2CloneTargetStage1(kHandle, data.get(), 100, buf.get(), &len);
                    break;
            }
            break;
        }
        default:
            // rc starts as success, so falling through for a selector of another runner would
            // check a buffer no call has filled.
            return;
    }
    if (rc == 0) check(came(len, cap, buf));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The calls print their messages to standard output.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    // Installed once for the whole process; the state of a single input is set up and closed
    // around each run instead.
    hookfuzz::install({backupfuzz::kMaxAnswers, backupfuzz::kMaxPayload, backupfuzz::kRefused});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider f(data, size);
    // The hook gets a pointer to f, a local, so the calls that need answers must run between here
    // and end_input. The selector, capacity and variant are drawn before any call is made, which
    // keeps their place in the input fixed.
    hookfuzz::begin_input(&f);
    auto call = static_cast<Call>(f.ConsumeIntegralInRange<int>(0, static_cast<int>(Call::kLast)));
    // The range includes 0, which exercises the calls with no room at all.
    uint32_t cap = f.ConsumeIntegralInRange<uint32_t>(0, backupfuzz::kMaxCapacity);
    int variant = f.ConsumeIntegralInRange<int>(0, backupfuzz::kMaxVariant);
    // At most one runner acts on the selector; the others fall to their default case.
    run_backup(call, cap, variant);
    run_restore_and_kbk(call, cap, variant);
    run_certs(call, cap, variant);
    hookfuzz::end_input();
    return 0;
}

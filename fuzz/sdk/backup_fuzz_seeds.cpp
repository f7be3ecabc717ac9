// Writes the seeds of fuzz_backup_replies: for each call, well-formed
// answers as an HSM gives them (and a few that refuse or report more than
// the buffer holds), in the order the target takes them:
//   sdk_backup_fuzz_seeds fuzz/sdk/corpus
#include <cstdint>
#include <string>

#include "answer_seeds.h"
#include "backup_replies_input.h"

namespace {

using backupfuzz::Call;
using hookfuzz::Reply;

// Builds seeds from a call number, the caller's buffer size and a variant, followed by the replies
// in request order. Three functions share out the calls: backup, restore with key export, and
// certificates with cloning. Most replies are a zeroed header with big-endian lengths patched in
// and a body appended by then(). Beside the replies that fit are ones whose stated length exceeds
// the buffer or whose length arithmetic overflows 32 bits.
class Seed {
  public:
    Seed(Call call, uint32_t capacity, int variant = 0) {
        w_.in_range<int>(0, static_cast<int>(Call::kLast), static_cast<int>(call));
        w_.in_range<uint32_t>(0, backupfuzz::kMaxCapacity, capacity);
        w_.in_range<int>(0, backupfuzz::kMaxVariant, variant);
    }
    Seed &answer(const SeedBytes &payload, uint32_t status = 0) {
        hookfuzz::write_answer(w_, backupfuzz::kMaxPayload, payload, status);
        return *this;
    }
    SeedBytes bytes() const { return w_.input(); }

  private:
    FdpWriter w_;
};

void backup_seeds(SeedFolder &out, const char *t) {
    out.write(t, "backup_begin",
              Seed(Call::kBackupBegin, 0).answer(Reply(16).then(164, 7).b).bytes());
    out.write(t, "config",
              Seed(Call::kBackupConfig, 100).answer(Reply(20).be32(16, 80).then(80, 1).b).bytes());
    // States 120 bytes against a buffer of 100, and carries only the 100 that fit.
    out.write(
        t, "config_needs_more",
        Seed(Call::kBackupConfig, 100).answer(Reply(20).be32(16, 120).then(100, 1).b).bytes());
    out.write(
        t, "hsm_config",
        Seed(Call::kBackupHsmConfig, 64).answer(Reply(20).be32(16, 64).then(64, 2).b).bytes());
    // The words at 16 and 24 multiply to 100 * 4 = 400, which is both the buffer size and the body
    // length.
    out.write(t, "users_more_follow",
              Seed(Call::kBackupUsers, 400)
                  .answer(Reply(28).be32(4, 4).be32(16, 100).be32(20, 9).be32(24, 4).then(400, 3).b)
                  .bytes());
    // 0x10000 * 0x10000 is 2^32, which is 0 in 32 bits, so a check on a 32-bit product would see
    // an empty body.
    out.write(t, "users_product_wraps",
              Seed(Call::kBackupUsers, 400)
                  .answer(Reply(28).be32(16, 0x10000).be32(20, 1).be32(24, 0x10000).b)
                  .bytes());
    out.write(t, "hsm_users", Seed(Call::kBackupHsmUsers, 64).answer(Reply(64).b).bytes());
    out.write(t, "key",
              Seed(Call::kBackupKey, 300).answer(Reply(20).be32(16, 200).then(200, 4).b).bytes());
    // Variant 1 passes no buffer, so the reply states 1200 and has no body.
    out.write(t, "key_size_query",
              Seed(Call::kBackupKey, 0, 1).answer(Reply(20).be32(16, 1200).b).bytes());
    out.write(t, "object",
              Seed(Call::kBackupObject, 100).answer(Reply(20).be32(16, 60).then(60, 5).b).bytes());
    out.write(t, "end_hash",
              Seed(Call::kBackupEnd, 120).answer(Reply(4).be32(0, 48).then(48, 6).b).bytes());
    out.write(t, "end_hash_longer",
              Seed(Call::kBackupEnd, 32).answer(Reply(4).be32(0, 48).then(32, 6).b).bytes());
    // The length at 256 is patched last because be32 writes in place and never grows the reply;
    // then(4, 0) must first make room for it. The 48 bytes start at 260.
    out.write(t, "end_signed",
              Seed(Call::kBackupEnd, 120, 1)
                  .answer(Reply(256).then(4, 0).then(48, 6).be32(256, 48).b)
                  .bytes());
}

void restore_and_kbk_seeds(SeedFolder &out, const char *t) {
    // Variant 1 means two requests; the answers' words at 4 are 30 and 1, which add up to 31.
    out.write(t, "restore_users_31",
              Seed(Call::kRestoreUsers, 0, 1)
                  .answer(Reply(16).be32(4, 30).b)
                  .answer(Reply(16).be32(4, 1).b)
                  .bytes());
    // The code 0xC3 is given twice, in the payload's first word and as the answer's status.
    out.write(t, "restore_users_refused",
              Seed(Call::kRestoreUsers, 0, 3).answer(Reply(16).be32(0, 0xC3).b, 0xC3).bytes());
    out.write(t, "restore_key",
              Seed(Call::kRestoreKey, 0).answer(Reply(32).be32(28, 0x4321).b).bytes());
    out.write(t, "restore_key_556",
              Seed(Call::kRestoreKey, 0).answer(Reply(32).be32(0, 556).b, 556).bytes());
    // Three lengths, 40 + 16 + 8, add up to the 64 bytes of body, well inside the 128-byte buffer.
    out.write(t, "export_kbk_parts",
              Seed(Call::kExportKbk, 128)
                  .answer(Reply(28).be32(16, 40).be32(20, 16).be32(24, 8).then(64, 9).b)
                  .bytes());
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so the sum looks as if it fits in 64 although
    // the first length alone does not.
    out.write(t, "export_kbk_sum_wraps",
              Seed(Call::kExportKbk, 64)
                  .answer(Reply(28).be32(16, 0xFFFFFFF0u).be32(20, 0x20).b)
                  .bytes());
    // A non-zero variant selects the other mode, and here only the first length is set.
    out.write(t, "export_kbk_wrapped",
              Seed(Call::kExportKbk, 40, 1).answer(Reply(28).be32(16, 40).then(40, 9).b).bytes());
    out.write(t, "kbk_slots",
              Seed(Call::kKbkSlotInfo, 0).answer(Reply(24).then(968, 10).b).bytes());
}

void cert_seeds(SeedFolder &out, const char *t) {
    out.write(
        t, "peer_verify",
        Seed(Call::kPeerCertVerify, 64).answer(Reply(20).be32(12, 48).then(48, 11).b).bytes());
    out.write(t, "cert_request",
              Seed(Call::kCertRequest, 600).answer(Reply(4).be32(0, 500).then(500, 'C').b).bytes());
    out.write(t, "get_cert",
              Seed(Call::kGetCert, 1000).answer(Reply(4).be32(0, 900).then(900, 'P').b).bytes());
    out.write(t, "get_cert_longer",
              Seed(Call::kGetCert, 100).answer(Reply(4).be32(0, 900).then(100, 'P').b).bytes());
    // With variant 1 the header is 8 bytes, not 4: the length 300, then a second word, 2.
    out.write(t, "get_trust_anchor",
              Seed(Call::kGetCert, 500, 1)
                  .answer(Reply(8).be32(0, 300).be32(4, 2).then(300, 'T').b)
                  .bytes());
    out.write(t, "source_random",
              Seed(Call::kSourceRandom, 0).answer(Reply(64).then(0, 0).b).bytes());
    // Variant 3 sets both bits. The length 65 sits at offset 64, after 64 zero bytes, and its body
    // starts at 68.
    out.write(t, "validate",
              Seed(Call::kValidateCert, 256, 3)
                  .answer(Reply(64).then(4, 0).then(65, 12).be32(64, 65).b)
                  .bytes());
    out.write(
        t, "source_key_exchange",
        Seed(Call::kSourceKeyExchange, 100).answer(Reply(4).be32(0, 65).then(65, 13).b).bytes());
    // Stages 0 to 3 stand for 80 to 83; the body is filled with the stage number, so the four
    // replies differ.
    for (int stage = 0; stage < 4; ++stage)
        out.write(t, "clone_stage_" + std::to_string(stage),
                  Seed(Call::kClone, 2048, stage)
                      .answer(Reply(20).be32(16, 600).then(600, static_cast<uint8_t>(stage)).b)
                      .bytes());
    // States 20 bytes for a buffer of size 0 and sends none.
    out.write(t, "clone_longer", Seed(Call::kClone, 0, 0).answer(Reply(20).be32(16, 20).b).bytes());
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        const char *t = "fuzz_backup_replies";
        backup_seeds(out, t);
        restore_and_kbk_seeds(out, t);
        cert_seeds(out, t);
    });
}

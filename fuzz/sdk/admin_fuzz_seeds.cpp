// Writes the seeds of fuzz_admin_replies: for each call, well-formed
// answers as an HSM gives them (and a few that refuse), in the order the
// target takes them:
//   sdk_admin_fuzz_seeds fuzz/sdk/corpus
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "admin_replies_input.h"
#include "answer_seeds.h"

namespace {

using adminfuzz::Call;
using hookfuzz::Reply;

// Builds each seed as a chain: the constructor writes the call's number, arg() its one argument if
// it has one, and answer() one reply per request. The chain order is the byte order of the stream,
// so arg() must come before the first answer(). A Reply is laid out at fixed offsets, and some are
// reused with one field changed to give a second seed.
class Seed {
  public:
    explicit Seed(Call call) {
        w_.in_range<int>(0, static_cast<int>(Call::kLast), static_cast<int>(call));
    }
    // The range must equal the one the target consumes with, since it decides how many bytes are
    // read: 0..68 takes one, 0..12000 takes two.
    Seed &arg(uint32_t min, uint32_t max, uint32_t v) {
        w_.in_range<uint32_t>(min, max, v);
        return *this;
    }
    Seed &answer(const SeedBytes &payload, uint32_t status = 0) {
        hookfuzz::write_answer(w_, adminfuzz::kMaxPayload, payload, status);
        return *this;
    }
    SeedBytes bytes() const { return w_.input(); }

  private:
    FdpWriter w_;
};

void seeds(SeedFolder &out) {
    const char *t = "fuzz_admin_replies";
    Reply count(432);
    for (uint32_t i = 0; i < 3; ++i) count.be32(4 * i, 10 + i).be32(132 + 4 * i, 20 + i);
    // Offset 396 is 3 * 132, just past three arrays of 33 words.
    count.b[396] = 3;
    out.write(t, "partition_count", Seed(Call::kPartitionCount).answer(count.b).bytes());
    // 200 is more than the 33 entries the target's arrays hold.
    count.b[396] = 200;
    out.write(t, "partition_count_200", Seed(Call::kPartitionCount).answer(count.b).bytes());

    Reply all(8220);
    all.be32(16, 1).fill(36, 11, 'P').b[36 + 16] = 1;
    out.write(t, "all_partitions", Seed(Call::kAllPartitions).answer(all.b).bytes());
    // This refusal is a word inside the payload; the answer's own status stays 0.
    out.write(t, "all_partitions_refused",
              Seed(Call::kAllPartitions).answer(Reply(8220).be32(0, 0xA7).b).bytes());

    Reply logs(24 + 2 * 128);
    logs.be32(16, 2).fill(24, 256, 0x41);
    out.write(t, "audit_logs", Seed(Call::kAuditLogs).arg(0, 68, 2).answer(logs.b).bytes());
    out.write(t, "audit_info",
              Seed(Call::kAuditInfo).answer(Reply(40).be64(16, 3).be64(24, 70).b).bytes());
    out.write(t, "audit_sign",
              Seed(Call::kAuditSign).answer(Reply(312).fill(16, 288, 7).b).bytes());

    out.write(
        t, "dump_piece",
        Seed(Call::kDumpFetch).arg(1, 4096, 4096).answer(Reply(1000).fill(0, 1000, 'd').b).bytes());
    // Two full 4096-byte pieces, then a refusal by status with no payload.
    out.write(t, "dump_three_pieces",
              Seed(Call::kDumpIt)
                  .answer(Reply(4096).fill(0, 4096, 'a').b)
                  .answer(Reply(4096).fill(0, 4096, 'b').b)
                  .answer({}, adminfuzz::kRefused)
                  .bytes());
    out.write(t, "dump_short_then_empty",
              Seed(Call::kDumpIt).answer(Reply(77).fill(0, 77, 'c').b).answer({}).bytes());

    Reply core(20 + 64);
    core.be32(16, 64).fill(20, 64, 'k');
    out.write(t, "core_dump", Seed(Call::kCoreDump).answer(core.b).bytes());
    // The length now says 9000 while only 64 bytes follow it.
    core.be32(16, 9000);
    out.write(t, "core_dump_9000", Seed(Call::kCoreDump).answer(core.b).bytes());

    Reply errors(16 + 4 + 100);
    const uint32_t len = 100;
    // Host byte order, unlike be32: on a little-endian machine 100 is stored as 64 00 00 00 in
    // hex.
    std::memcpy(errors.b.data() + 16, &len, 4);  // as the HSM sends it
    errors.fill(20, 100, 'e');
    out.write(t, "error_logs", Seed(Call::kErrorLogs).answer(errors.b).bytes());

    Reply stats(20 + 392);
    stats.be32(16, 392).fill(20, 392, 's');
    out.write(t, "stats", Seed(Call::kStats).arg(0, 12000, 392).answer(stats.b).bytes());
    out.write(t, "stats_183",
              Seed(Call::kStats)
                  .arg(0, 12000, 392)
                  .answer(Reply(20).be32(0, 183).be32(16, 900).b)
                  .bytes());

    // The two chunks carry 8140 + 60 = 8200 bytes, exactly what the seed asks for, so the second
    // answer completes the first.
    Reply chunk1(16 + 8140), chunk2(16 + 60);
    chunk1.be32(12, 8140).fill(16, 8140, 1);
    chunk2.be32(12, 60).fill(16, 60, 2);
    out.write(
        t, "private_data",
        Seed(Call::kPrivateData).arg(0, 20000, 8200).answer(chunk1.b).answer(chunk2.b).bytes());
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, seeds);
}

// Writes the seeds of the e2e fuzz targets: scripts in the order the targets
// take their values (see fuzz_e2e_records.cpp and fuzz_e2e_requests.cpp),
// each a sound run of its target (answers in and out of order, replays,
// damage, reassembly of one- and two-fragment answers; requests of every
// class with consistent sizes, audit data, two fragments). Plaintexts come
// from the simulated HSM's own response encoder.
//   e2e_fuzz_seeds fuzz/daemon_server/corpus
#include <cstdint>
#include <cstring>
#include <vector>

#include "e2e_codec.h"
#include "e2e_packet.h"
#include "fdp_writer.h"
#include "seed_writer.h"
#include "zym2_msg.h"

namespace {

// ---- fuzz_e2e_records: one script step per call ----

enum RecordOp { kSeal = 0, kDeliver, kForeign, kReplay, kReassemble, kDrain };

// Answers the script has sealed and not delivered yet: the deliver step's
// index is taken in a range of that many.
class RecordScript {
  public:
    // A well-formed answer of `n` data bytes.
    void seal(uint32_t status, size_t n) {
        w_.in_range<int>(0, 5, kSeal);
        w_.boolean(true);
        w_.integral<uint32_t>(status);
        w_.in_range<size_t>(0, E2E_TWO_FRAG_MAX, n);
        sealed(n + 88);  // 56-byte head; 8 nonce, 16 tag, 8 sequence around it
    }
    // An answer of any plaintext.
    void seal_plain(const SeedBytes &plain) {
        w_.in_range<int>(0, 5, kSeal);
        w_.boolean(false);
        w_.in_range<size_t>(1, E2E_MAX_PLAINTEXT, plain.size());
        w_.bytes(plain);
        sealed(plain.size() + 32);
    }
    // Delivers the waiting answer at `index`, untouched.
    void deliver(size_t index) { deliver_step(index, 0); }
    // Delivers it with the byte at `at` flipped.
    void deliver_flipped(size_t index, size_t at) {
        const size_t size = deliver_step(index, 1);
        w_.in_range<size_t>(0, size - 1, at);
        w_.in_range<uint8_t>(1, 255, 0x20);
    }
    // Delivers it cut to `keep` bytes.
    void deliver_cut(size_t index, size_t keep) {
        const size_t size = deliver_step(index, 2);
        w_.in_range<size_t>(0, size, keep);
    }
    // Any bytes as a record; `seq_ahead` >= 0 stamps the sequence that far ahead.
    void foreign(const SeedBytes &record, int seq_ahead) {
        w_.in_range<int>(0, 5, kForeign);
        w_.in_range<size_t>(0, 600, record.size());
        w_.bytes(record);
        if (record.size() < 8) return;
        w_.boolean(seq_ahead >= 0);
        if (seq_ahead >= 0) w_.in_range<uint64_t>(0, 300, static_cast<uint64_t>(seq_ahead));
    }
    void replay(size_t index) {
        w_.in_range<int>(0, 5, kReplay);
        w_.in_range<size_t>(0, delivered_ - 1, index);
    }
    void reassemble(const SeedBytes &plain) {
        w_.in_range<int>(0, 5, kReassemble);
        w_.in_range<size_t>(0, E2E_MAX_PLAINTEXT, plain.size());
        w_.bytes(plain);
    }
    void drain() { w_.in_range<int>(0, 5, kDrain); }

    SeedBytes input() const { return w_.input(); }

  private:
    void sealed(size_t record_size) { pending_.push_back(record_size); }

    // The step's common part; returns the delivered record's size.
    size_t deliver_step(size_t index, int damage) {
        w_.in_range<int>(0, 5, kDeliver);
        w_.in_range<size_t>(0, pending_.size() - 1, index);
        w_.in_range<int>(0, 3, damage);
        const size_t size = pending_[index];
        pending_.erase(pending_.begin() + static_cast<long>(index));
        ++delivered_;
        return size;
    }

    FdpWriter w_;
    std::vector<size_t> pending_;  // record sizes
    size_t delivered_ = 0;
};

SeedBytes answer(uint32_t status, size_t n) {
    return hsmsim::encode_response_packet(status, SeedBytes(n, 0x3C));
}

void records(SeedFolder &out) {
    const char *t = "fuzz_e2e_records";
    {
        RecordScript s;  // one and two fragments, in order
        s.seal(0, 16);
        s.seal(0, 300);
        s.seal(0x40000087, 9000);
        s.deliver(0);
        s.deliver(0);
        s.deliver(0);
        out.write(t, "in_order", s.input());
    }
    {
        RecordScript s;  // the later answers wait in their slots
        s.seal(0, 32);
        s.seal(0, 64);
        s.seal(0, 128);
        s.deliver(2);
        s.deliver(1);
        s.drain();
        s.deliver(0);
        s.drain();
        out.write(t, "out_of_order", s.input());
    }
    {
        RecordScript s;
        s.seal(0, 40);
        s.seal(0, 40);
        s.deliver(0);
        s.replay(0);
        s.deliver(0);
        s.replay(1);
        out.write(t, "replayed", s.input());
    }
    {
        RecordScript s;
        s.seal(0, 300);
        s.seal(0, 300);
        s.seal(0, 300);
        s.deliver_flipped(0, 100);
        s.deliver_cut(0, 50);
        s.deliver(0);
        out.write(t, "damaged", s.input());
    }
    {
        RecordScript s;  // plaintexts of the HSM's own encoder, and one that is none
        s.seal_plain(answer(0, 20));
        s.seal_plain(seed_bytes("hello"));
        s.deliver(0);
        s.deliver(0);
        s.foreign(SeedBytes(40, 0x17), 1);
        s.foreign(SeedBytes(3, 0x17), -1);
        out.write(t, "plain_and_foreign", s.input());
    }
    {
        RecordScript s;
        s.reassemble(answer(0, 20));
        s.reassemble(answer(0x40000001, 0));
        s.reassemble(answer(0, 9000));  // above one fragment: a second head
        out.write(t, "reassembly", s.input());
    }
}

// ---- fuzz_e2e_requests ----

struct Request {
    uint8_t class_index;  // in V, W, X, Y, q
    uint16_t opcode;
    bool app_connection;
    uint32_t audit_len;  // 0-40
    bool clear_audit;
    std::vector<uint16_t> in_lens, out_lens;
    uint16_t dlen, rlen;
    size_t data;  // data bytes present, at most the inputs' total
};

void shaped_request(FdpWriter &w, const Request &r) {
    w.pick(r.class_index, 5);
    w.integral<uint16_t>(r.opcode);
    w.integral<uint8_t>(0);
    w.boolean(r.app_connection);
    w.in_range<uint32_t>(0, 40, r.audit_len);
    w.boolean(r.clear_audit);
    w.boolean(false);
    w.in_range<uint8_t>(0, 33, static_cast<uint8_t>(r.in_lens.size()));
    w.in_range<uint8_t>(0, 3, static_cast<uint8_t>(r.out_lens.size()));
    w.integral<uint16_t>(r.dlen);
    w.integral<uint16_t>(r.rlen);
    w.integral<uint8_t>(0);
    size_t total = 0;
    for (uint16_t len : r.in_lens) {
        w.in_range<uint16_t>(0, 9000, len);
        total += len;
    }
    for (uint16_t len : r.out_lens) w.in_range<uint16_t>(0, 9000, len);
    w.in_range<size_t>(0, total, r.data);
}

// A request body as the client serialises it: request part, descriptors, data.
SeedBytes request_body(uint16_t in_len, uint16_t out_len) {
    HsmReqPart part;
    std::memset(&part, 0, sizeof part);
    part.n_in = 1;
    part.n_out = 1;
    part.dlen = in_len;
    part.rlen = out_len;
    part.req_class = 1;
    const BufDesc descs[] = {{0, 0, in_len, in_len}, {1, 0, 0, out_len}};
    SeedBytes body(reinterpret_cast<const uint8_t *>(&part),
                   reinterpret_cast<const uint8_t *>(&part) + sizeof part);
    body.insert(body.end(), reinterpret_cast<const uint8_t *>(descs),
                reinterpret_cast<const uint8_t *>(descs) + sizeof descs);
    body.resize(body.size() + in_len, 0x5C);
    return body;
}

void raw_request(FdpWriter &w, uint8_t class_index, uint16_t opcode, const SeedBytes &body) {
    w.pick(class_index, 5);
    w.integral<uint16_t>(opcode);
    w.integral<uint8_t>(0);
    w.boolean(true);
    w.in_range<uint32_t>(0, 40, 0);
    w.boolean(false);
    w.boolean(true);
    w.in_range<size_t>(0, 20000, body.size());
    w.bytes(body);
}

void requests(SeedFolder &out) {
    const char *t = "fuzz_e2e_requests";
    enum { V, W, X, Y, Q };
    {
        FdpWriter w;
        w.boolean(false);  // no 3DES key reuse
        shaped_request(w, {W, 0x10, true, 0, false, {16, 32}, {64}, 48, 64, 48});
        out.write(t, "crypto_two_inputs", w.input());
    }
    {
        FdpWriter w;
        w.boolean(false);
        shaped_request(w, {V, 0x22, true, 20, true, {8}, {16}, 8, 16, 8});
        shaped_request(w, {Y, 0x05, false, 0, false, {}, {32}, 0, 32, 0});
        shaped_request(w, {Q, 0x41, true, 40, false, {24}, {24}, 24, 24, 12});
        out.write(t, "audit_and_classes", w.input());
    }
    {
        FdpWriter w;
        w.boolean(true);  // 3DES key reuse
        shaped_request(w, {W, 0x30, true, 0, false, {6000, 6000}, {9000}, 12000, 12000, 12000});
        out.write(t, "two_fragments", w.input());
    }
    {
        FdpWriter w;
        w.boolean(false);
        raw_request(w, Q, 0x12, request_body(8, 8));
        raw_request(w, W, 0x13, request_body(200, 16));
        out.write(t, "serialised_bodies", w.input());
    }
    {
        FdpWriter w;       // refused: too big for a class of one fragment; audit data
        w.boolean(false);  // on top of 33 buffers
        shaped_request(w, {X, 0x50, true, 0, false, {9000}, {16}, 9000, 16, 100});
        std::vector<uint16_t> many(33, 1);
        shaped_request(w, {W, 0x10, true, 0, false, many, {}, 33, 0, 33});
        shaped_request(w, {W, 0x10, true, 10, true, many, {}, 33, 0, 33});
        out.write(t, "refused", w.input());
    }
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        records(out);
        requests(out);
    });
}

// Fuzz target: the simulated HSM's TLS offload family (RSA and other key
// exchanges, the Finished pair, resumption, records, ECDH) on one node's
// model with a logged-in session, a context and an RSA-1024 key (handle
// 7). The first nine bytes choose the row (byte 0), the minor flags (byte
// 1), the parameter words (2-5), the context's record-state offset (6) and
// the output room (7-8); the rest is the inputs laid end to end. Nothing
// may read outside its input; a success fills exactly the room asked for,
// a refusal carries no payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_table.h"
#include "fuzz_engine_world.h"

namespace {

using fuzzhsm::check;

struct Row {
    uint16_t req_class, major;
};
constexpr Row kRows[] = {{3, 0x05}, {3, 0x03}, {1, 0x0a}, {1, 0x0b},
                         {1, 0x0c}, {1, 0x0d}, {1, 0x15}};
// Offsets into the context: the handshake's 0, the directions of each
// version family, and one that is neither.
constexpr uint64_t kOffsets[] = {0, 176, 256, 272, 304, 456, 8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    fuzzhsm::World &w = fuzzhsm::world();
    const Row &row = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
    DaemonMsgHeader hdr{};
    hdr.msg_type = 'W';
    hdr.opcode = static_cast<uint16_t>(data[1] << 8 | row.major | (data[0] & 0x80));
    hdr.sess_handle = w.session;
    const hsmsim::CommandRow *r =
        hsmsim::find_command('W', hdr.opcode, hsmsim::Via::Plain, row.req_class);
    check(r != nullptr);
    hsmsim::Bytes inputs(data + 9, data + size);
    hsmsim::RequestView v;
    v.req_class = row.req_class;
    v.opcode = hdr.opcode;
    v.param1 = static_cast<uint16_t>(data[2] << 8 | data[3]);
    v.param2 = static_cast<uint16_t>(data[4] << 8 | data[5]);
    v.rlen = static_cast<uint16_t>(data[7] << 8 | data[8]);
    v.dlen = static_cast<uint16_t>(inputs.size());
    v.session = w.session;
    v.context = w.context + kOffsets[data[6] % (sizeof kOffsets / sizeof kOffsets[0])];
    hsmsim::CommandCtx ctx{w.cfg, w.state, w.conn, *w.e2e, {}, {}};
    hsmsim::Answer a;
    r->handler(ctx, hsmsim::Request{hdr, inputs, v}, a);
    check(a.status == 0 ? a.data.size() == v.rlen : a.data.empty());
    return 0;
}

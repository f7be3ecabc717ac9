// Fuzz target: the crypto-engine commands of the simulated HSM (RSA, ECC
// points, ECDSA and EdDSA, GCM, CCM, CMAC, the e2e record submit, the
// multi-part GCM decryption) on one node's model with a logged-in session,
// a context and a stored key of each kind (handles 6 to 10). The first nine
// bytes choose the row and the request's words, the rest is the inputs laid
// end to end. Nothing may read outside its input; an answer's status and
// data must agree with what the engine answers (no payload on a refusal
// but 183).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "command_table.h"
#include "fuzz_engine_world.h"

namespace {

using fuzzhsm::check;

using hsmsim::Bytes;

// The rows fuzzed: message class and opcode word (without the DMA bit).
struct Row {
    uint8_t msg_type;
    uint16_t opcode;
};
constexpr Row kRows[] = {
    {'W', 0x0002}, {'W', 0x0102}, {'W', 0x0202}, {'W', 0x0302}, {'W', 0x0402}, {'W', 0x0802},
    {'W', 0x0004}, {'W', 0x0104}, {'W', 0x0304}, {'W', 0x0804}, {'W', 0x001E}, {'W', 0x101E},
    {'W', 0x201E}, {'W', 0x241E}, {'W', 0x601E}, {'W', 0x701E}, {'W', 0x681E}, {'W', 0x781E},
    {'W', 0x060E}, {'W', 0x070E}, {'W', 0x080E}, {'W', 0x090E}, {'W', 0x180E}, {'W', 0x280E},
    {'W', 0x380E}, {'W', 0x0270}, {'W', 0x0070}, {'W', 0x0470}, {'W', 0x300D}, {'q', 0x0101},
};
constexpr uint16_t kClasses[] = {1, 4, 7, 15, 0xEEE0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    fuzzhsm::World &w = fuzzhsm::world();
    const Row &row = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
    const uint16_t req_class = row.msg_type == 'q' ? 15 : kClasses[data[1] % 5];
    // A row of one request class answers only that class.
    const hsmsim::CommandRow *r =
        hsmsim::find_command(row.msg_type, row.opcode, hsmsim::Via::Plain, req_class);
    if (!r) return 0;
    DaemonMsgHeader hdr{};
    hdr.msg_type = row.msg_type;
    hdr.opcode = row.opcode;
    hdr.sess_handle = w.session;
    Bytes inputs(data + 9, data + size);
    hsmsim::RequestView v;
    v.req_class = req_class;
    v.opcode = row.opcode;
    v.param1 = static_cast<uint16_t>(data[2] << 8 | data[3]);
    v.param2 = static_cast<uint16_t>(data[4] << 8 | data[5]);
    v.attest = data[6] & 1;
    v.rlen = static_cast<uint16_t>(data[7] << 8 | data[8]);
    v.dlen = static_cast<uint16_t>(inputs.size());
    v.session = w.session;
    v.context = (data[6] & 2) ? w.context : 0;
    hsmsim::CommandCtx ctx{w.cfg, w.state, w.conn, *w.e2e, {}, {}};
    hsmsim::Answer a;
    r->handler(ctx, hsmsim::Request{hdr, inputs, v}, a);
    check(a.status == 0 || a.status == 183 || a.data.empty());
    return 0;
}

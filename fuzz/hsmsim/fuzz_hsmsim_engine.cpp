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
#include "e2e_server.h"
#include "fuzz_e2e_context.h"
#include "hsm_state.h"
#include "key_material.h"

namespace {

using hsmsim::Bytes;

void check(bool ok) {
    if (!ok) std::abort();
}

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

struct World {
    hsmsim::NodeConfig cfg;
    hsmsim::HsmState state{0, "P", {{"P", 20, {{"cu1", hsmsim::kUserCU, "cu1-password"}}}},
                           std::vector<uint8_t>(32, 7)};
    hsmsim::ConnState conn;
    std::unique_ptr<hsmsim::E2eServerContext> e2e = fuzzhsm::throwaway_e2e_context();
    uint32_t session = 0;
    uint64_t context = 0;

    World() {
        conn.reg = state.create_registration("P");
        session = state.open_session(conn.reg, 2);
        state.find_session(session)->login = hsmsim::Login{hsmsim::kUserCU, "cu1"};
        context = state.alloc_context(session);
        add_secret(6, hsmsim::kTypeAes, 16);
        add_pair(7, hsmsim::kTypeRsa, hsmsim::generate_rsa(1024, 65537));
        add_pair(8, hsmsim::kTypeEc, hsmsim::generate_ec(415));  // P-256
        add_pair(9, hsmsim::kTypeEc, hsmsim::generate_ec(hsmsim::kNidEd25519));
        add_pair(10, hsmsim::kTypeEc, hsmsim::generate_ec(hsmsim::kNidX25519));
    }
    void add_secret(uint32_t number, uint32_t type, size_t len) {
        hsmsim::KeyObject o;
        o.number = number;
        o.key_class = hsmsim::kClassSecret;
        o.key_type = type;
        o.value.assign(len, 0x5A);
        state.store_object("P", o);
    }
    void add_pair(uint32_t number, uint32_t type, hsmsim::PKey key) {
        check(key != nullptr);
        hsmsim::KeyObject o;
        o.number = number;
        o.key_class = hsmsim::kClassPrivate;
        o.key_type = type;
        o.pkey = key;
        state.store_object("P", o);
    }
};

World &world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    World &w = world();
    check(w.e2e != nullptr);
    const Row &row = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
    const hsmsim::CommandRow *r = hsmsim::find_command(row.msg_type, row.opcode, hsmsim::Via::Plain);
    check(r != nullptr);
    DaemonMsgHeader hdr{};
    hdr.msg_type = row.msg_type;
    hdr.opcode = row.opcode;
    hdr.sess_handle = w.session;
    Bytes inputs(data + 9, data + size);
    hsmsim::RequestView v;
    v.req_class = row.msg_type == 'q' ? 15 : kClasses[data[1] % 5];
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

// Fuzz target: the crypto engine's handlers of the simulated HSM over one
// node's model (a registration counted as logged in, an open session, a
// context, AES, 3DES, RC4 and generic secret keys under numbers 6 to 9).
// Input: the row (byte 0), flags (byte 1: bits 0-1 the request class 1, 4,
// 15 or 0, bit 2 the DMA bit, bit 3 a foreign context), param1, param2 and
// rlen (big-endian u16 each), then the inputs end to end. Nothing may read
// outside its input, and an engine answer never outgrows its outputs.
#include <cstdlib>
#include <memory>

#include "attr_codec.h"
#include "command_table.h"
#include "e2e_server.h"
#include "fuzz_e2e_context.h"
#include "hsm_state.h"

namespace {

using hsmsim::Bytes;

struct RowKey {
    uint8_t msg_type;
    uint16_t opcode;
};
const RowKey kRows[] = {{'W', 0x060E}, {'W', 0x070E}, {'W', 0x040E}, {'W', 0x050E}, {'W', 0x0018},
                        {'W', 0x0118}, {'W', 0x0901}, {'W', 0x000E}, {'W', 0x200E}, {'W', 0x0606},
                        {'W', 0x0206}, {'W', 0x0006}, {'W', 0x0406}, {'W', 0x0607}, {'W', 0x0207},
                        {'W', 0x0007}, {'W', 0x0407}, {'W', 0x0101}, {'q', 0x0101}, {'V', 277}};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];
const uint16_t kClasses[] = {1, 4, 15, 0};

void check(bool ok) {
    if (!ok) std::abort();
}

struct World {
    hsmsim::NodeConfig cfg;
    hsmsim::HsmState state{0, "PARTITION_1", {}, Bytes(32, 0x44)};
    hsmsim::ConnState conn;
    std::unique_ptr<hsmsim::E2eServerContext> e2e = fuzzhsm::throwaway_e2e_context();
    uint32_t session = 0;
    uint64_t context = 0;

    World() {
        check(e2e != nullptr);
        cfg.registration_logged_in = true;
        cfg.des3_usage_limit = 0;
        conn.reg = state.create_registration("PARTITION_1");
        session = state.open_session(conn.reg, 2);
        context = state.alloc_context(session);
        add_key(6, hsmsim::kTypeAes, Bytes(16, 0x11));
        add_key(7, hsmsim::kTypeDes3, Bytes(24, 0x22));
        add_key(8, hsmsim::kTypeRc4, Bytes(5, 0x33));
        add_key(9, hsmsim::kTypeGeneric, Bytes(20, 0x0b));
    }
    void add_key(uint32_t number, uint32_t type, const Bytes &value) {
        hsmsim::KeyObject o;
        o.number = number;
        o.key_class = hsmsim::kClassSecret;
        o.key_type = type;
        o.value.assign(value.begin(), value.end());
        for (uint32_t id : {hsmsim::attrid::kEncrypt, hsmsim::attrid::kDecrypt,
                            hsmsim::attrid::kSign, hsmsim::attrid::kVerify})
            o.attrs[id] = {1};
        state.store_object("PARTITION_1", o);
    }
};

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t len) {
    static World w;
    if (len < 8) return 0;
    const RowKey &key = kRows[in[0] % kRowCount];
    uint8_t flags = in[1];
    DaemonMsgHeader hdr{};
    hdr.msg_type = key.msg_type;
    hdr.opcode =
        static_cast<uint16_t>(key.opcode | ((flags & 4) && key.msg_type != 'V' ? 0x80 : 0));
    hsmsim::RequestView v;
    v.req_class = kClasses[flags & 3];
    v.opcode = hdr.opcode;
    v.param1 = be16(in + 2);
    v.param2 = be16(in + 4);
    v.rlen = be16(in + 6);
    v.session = w.session;
    v.context = (flags & 8) ? w.context + (uint64_t{1} << 20) : w.context;
    Bytes data(in + 8, in + len);
    v.dlen = static_cast<uint16_t>(data.size());
    const hsmsim::CommandRow *row =
        hsmsim::find_command(hdr.msg_type, hdr.opcode, hsmsim::Via::Plain);
    check(row != nullptr);
    hsmsim::CommandCtx ctx{w.cfg, w.state, w.conn, *w.e2e, {}, {}};
    hsmsim::Answer a;
    row->handler(ctx, hsmsim::Request{hdr, data, v}, a);
    if (key.msg_type != 'V') check(a.data.size() <= v.rlen);
    return 0;
}

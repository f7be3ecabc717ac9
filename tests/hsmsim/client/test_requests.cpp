// Request records written from the request tables: body offsets and
// lengths as the tables give them, big-endian fields, texts NUL-terminated.
#include "test_requests.h"

#include <cstring>

#include "byte_order.h"
#include "msg_codec.h"

namespace simtest {

namespace {

// Builds the buffers of test request records field by field and runs them over a daemon-side
// channel. The builders start from make(), which sizes zeroed reply buffers and fills opcode,
// class and handle, then append body pieces to `in` where the command has them. Nothing points at
// those buffers until bind() runs, so bind() has to come after the last change to `in` or `out`.
// run_e2e() binds, sends the inputs end to end, scatters the answer into `out` and returns the
// result in the order result() sets.
constexpr uint16_t kMgmt = 0, kContextClass = 2;

TestRequest make(uint16_t opcode, uint16_t req_class, uint32_t handle,
                 std::vector<uint32_t> out_sizes) {
    TestRequest r;
    r.req.opcode = opcode;
    r.req.req_class = req_class;
    // The top two bits are dropped: 0xC1234567 goes out as 0x01234567.
    r.req.sess_handle = handle & 0x3FFFFFFF;
    r.req.timeout_s = 10;
    for (uint32_t n : out_sizes) r.out.emplace_back(n, 0);
    return r;
}

// Twelve bytes of big-endian words (1, 1, length) come before the nonce, so a 16-byte nonce makes
// a 28-byte element and an empty one just the header.
Bytes nonce_element(const Bytes &nonce) {
    Bytes e(12 + nonce.size(), 0);
    put_be32(e.data(), 1);
    put_be32(e.data() + 4, 1);
    put_be32(e.data() + 8, static_cast<uint32_t>(nonce.size()));
    std::copy(nonce.begin(), nonce.end(), e.begin() + 12);
    return e;
}

// The 20-byte body that names a session: header with flags 0, handle at 12.
Bytes session_body(uint32_t session) {
    Bytes b(20, 0);
    put_be32(b.data() + 12, session & 0x3FFFFFFF);
    return b;
}

}  // namespace

// The pointers lead into the vectors' own storage. Resizing a buffer or copying the record
// afterwards leaves them on the old bytes, so bind again. `in` and `out` may hold no more buffers
// than the record's descriptor arrays have slots.
void TestRequest::bind() {
    uint32_t in_total = 0, out_total = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        req.in_ptr[i] = in[i].data();
        req.in_size[i] = static_cast<uint32_t>(in[i].size());
        in_total += req.in_size[i];
    }
    for (size_t i = 0; i < out.size(); ++i) {
        req.out_ptr[i] = out[i].data();
        req.out_size[i] = static_cast<uint32_t>(out[i].size());
        out_total += req.out_size[i];
    }
    req.n_in = static_cast<uint16_t>(in.size());
    req.n_out = static_cast<uint16_t>(out.size());
    // The totals are narrowed to 16 bits and so must stay below 65536. An open-session request
    // with a 16-byte nonce gives 36 + 28 = 64 for dlen and param1.
    req.dlen = req.param1 = static_cast<uint16_t>(in_total);
    req.rlen = req.param2 = static_cast<uint16_t>(out_total);
}

Bytes TestRequest::data() const {
    Bytes d;
    for (const Bytes &b : in) d.insert(d.end(), b.begin(), b.end());
    return d;
}

// A missing or short first output reads as 0, which result() passes on as success.
uint32_t TestRequest::reply_word() const {
    return out.empty() || out[0].size() < 4 ? 0 : get_be32(out[0].data());
}

uint32_t TestRequest::result(uint32_t transport) const {
    if (transport) return transport;
    if (req.status) return req.status;
    return reply_word();
}

TestRequest registration_request(const std::string &partition, uint16_t nonce_size) {
    TestRequest r = make(146, kMgmt, 0, {152});
    Bytes in(32, 0);
    // The flag at 8 is little-endian but the size after it is big-endian: 0x1000 and a size of 16
    // are both written as bytes 00 10.
    if (nonce_size > 4) in[9] = 0x10;  // 0x1000 little-endian
    put_be16(in.data() + 10, nonce_size);
    // At most 15 characters go into the field at 16, so byte 31 stays 0 and ends the text.
    std::strncpy(reinterpret_cast<char *>(in.data() + 16), partition.c_str(), 15);
    r.in.push_back(in);
    return r;
}

TestRequest open_session_request(uint32_t app_handle, const Bytes &nonce, uint16_t opcode,
                                 bool extra) {
    // Opcode 261 is tested first, so `extra` has no effect on it.
    std::vector<uint32_t> outs = opcode == 261 ? std::vector<uint32_t>{24}
                                 : extra       ? std::vector<uint32_t>{20, 32}
                                               : std::vector<uint32_t>{20};
    TestRequest r = make(opcode, kMgmt, app_handle, outs);
    Bytes b(36, 0);
    put_be32(b.data() + 16, 2);  // mode
    put_be16(b.data() + 20, 1);  // session type
    // This mask also clears the low 14 bits, unlike the one in make(): 0x01234567 becomes
    // 0x01234000.
    put_be32(b.data() + 28, app_handle & 0x3FFFC000);
    r.in.push_back(b);
    r.in.push_back(nonce_element(nonce));
    return r;
}

TestRequest close_session_request(uint32_t session, const Bytes &nonce) {
    TestRequest r = make(38, kMgmt, session, {16});
    Bytes b = session_body(session);
    if (nonce.size() == 4) std::copy(nonce.begin(), nonce.end(), b.begin() + 8);
    r.in.push_back(b);
    if (nonce.size() != 4) r.in.push_back(nonce_element(nonce));
    return r;
}

TestRequest close_all_request(uint32_t handle) {
    return make(37, kMgmt, handle, {16});
}

TestRequest session_info_request(uint32_t session) {
    TestRequest r = make(39, kMgmt, session, {32});
    r.in.push_back(session_body(session));
    return r;
}

TestRequest partition_sessions_request(uint32_t session, const std::string &partition) {
    TestRequest r = make(43, kMgmt, session, {16});
    Bytes b(36, 0);
    put_be32(b.data() + 12, session & 0x3FFFFFFF);
    std::strncpy(reinterpret_cast<char *>(b.data() + 20), partition.c_str(), 15);
    r.in.push_back(b);
    return r;
}

TestRequest login_request(uint32_t session, uint32_t user_type, const std::string &user,
                          const Bytes &block, const Bytes *factor) {
    TestRequest r = make(13, kMgmt, session, {152});
    Bytes b(64, 0);
    // A type 4 login sets the second-factor flag even when no factor block is passed.
    bool second = user_type == 4 || factor;
    b[8] = second ? 0x50 : 0x10;
    b[11] = 0x10;
    put_be32(b.data() + 12, session & 0x3FFFFFFF);
    put_be32(b.data() + 20, user_type == 4 ? 1 : user_type);
    // Keep names to 31 characters: the length word takes the full size, while the copy below stops
    // at 31.
    put_be32(b.data() + 24, static_cast<uint32_t>(user.size()));
    std::strncpy(reinterpret_cast<char *>(b.data() + 28), user.c_str(), 31);
    put_be32(b.data() + 60, static_cast<uint32_t>(block.size()));
    r.in.push_back(b);
    r.in.push_back(block);
    size_t used = block.size();
    if (factor) {
        r.in.push_back(*factor);
        used += factor->size();
    }
    // Block and factor together must not exceed 484, or this unsigned subtraction wraps. With 48 +
    // 256 bytes the padding is 180, and the whole body is 64 + 484 + 1 = 549 bytes. A full area
    // still adds an empty buffer, which takes a descriptor.
    r.in.emplace_back(484 - used, 0);
    r.in.push_back(Bytes{0});  // trailing byte
    return r;
}

TestRequest logout_request(uint32_t session) {
    TestRequest r = make(14, kMgmt, session, {16});
    r.in.push_back(session_body(session));
    return r;
}

TestRequest authorize_user_request(uint32_t session, const std::string &user, const Bytes &block,
                                   uint64_t key, uint64_t context, const Bytes &nonce,
                                   const Bytes *signature, uint8_t flag_byte) {
    TestRequest r = make(266, kMgmt, session, {152});
    r.req.key_handle = key;
    r.req.context = context;
    Bytes b(352, 0);
    b[8] = signature ? flag_byte : 0;
    put_be32(b.data() + 12, session & 0x3FFFFFFF);
    put_be64(b.data() + 24, context);
    put_be64(b.data() + 32, key);
    put_be32(b.data() + 40, static_cast<uint32_t>(block.size()));
    put_be32(b.data() + 44, static_cast<uint32_t>(user.size()));
    std::strncpy(reinterpret_cast<char *>(b.data() + 48), user.c_str(), 31);
    if (signature) put_be32(b.data() + 80, static_cast<uint32_t>(signature->size()));
    put_be16(b.data() + 88, static_cast<uint16_t>(nonce.size()));
    // The nonce starts at 96 of a 352-byte body, so it must be at most 256 bytes long.
    std::copy(nonce.begin(), nonce.end(), b.begin() + 96);
    r.in.push_back(b);
    r.in.push_back(block);
    if (signature) r.in.push_back(*signature);
    return r;
}

TestRequest context_request(uint16_t opcode, uint32_t session, uint64_t context) {
    // The unsigned suffixes matter: an int chosen at run time would be a narrowing conversion
    // inside the braces.
    TestRequest r = make(opcode, kContextClass, session, {opcode == 1 ? 24u : 16u});
    r.req.context = context;
    return r;
}

TestRequest premaster_request(uint32_t session, uint64_t context, uint8_t major, uint8_t minor) {
    TestRequest r = make(4, kContextClass, session, {16, 48});
    r.req.context = context;
    Bytes b(24, 0);
    b[20] = major;
    b[21] = minor;
    put_be16(b.data() + 22, 48);
    r.in.push_back(b);
    return r;
}

TestRequest bare_request(uint16_t opcode, uint32_t session, uint32_t reply_len) {
    return make(opcode, kMgmt, session, {reply_len});
}

// The length is big-endian at 16 and the nonce starts at 24. A 152-byte reply holds exactly the
// 128-byte maximum; a longer claim gives an empty result. The first output must have at least 18
// bytes.
Bytes returned_nonce(const TestRequest &r) {
    const Bytes &a = r.out[0];
    size_t n = (a[16] << 8) | a[17];
    if (n > 128 || 24 + n > a.size()) return {};
    return Bytes(a.begin() + 24, a.begin() + 24 + static_cast<long>(n));
}

uint32_t run_e2e(Channel &ch, TestRequest &r, std::string *err) {
    r.bind();
    PacketFields f;
    f.req_class = r.req.req_class;
    f.rlen = r.req.rlen;
    f.param1 = r.req.param1;
    f.param2 = r.req.param2;
    f.context = r.req.context;
    f.attest = r.req.attest != 0;
    uint8_t type = r.req.req_class == kContextClass ? 'Y' : 'V';
    E2eAnswer a;
    if (!send_packet(ch, request_header(type, r.req.opcode), f, r.data(), err) ||
        !read_answer(ch, &a, err))
        return 0x40000045;
    // The status is stored before result() is asked, so a non-zero one wins over the reply word.
    // When no answer came, the old status is left untouched.
    r.req.status = a.status;
    zym2_scatter_reply(a.data.data(), a.data.size(), r.req.out_ptr, r.req.out_size, r.req.out_size,
                       r.req.n_out);
    return r.result(0);
}

}  // namespace simtest

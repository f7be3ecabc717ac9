// Key command records written from the key command tables: body offsets
// and lengths as the tables give them, big-endian fields.
#include "key_requests.h"

#include "byte_order.h"

namespace simtest {

namespace {

// The low byte of kVersionWord is free, so gen_and_wrap_request can OR a hash type into it: hash 3
// gives 0x403. The generation requests size their attestation output with kCreationAttest, the
// others that use a constant take kAttestLen.
constexpr uint32_t kVersionWord = 0x400, kAttestLen = 256, kCreationAttest = 952;

Bytes word(uint32_t v) {
    Bytes b(4);
    put_be32(b.data(), v);
    return b;
}

// Common start of the request builders. Each entry of `outs` becomes a zeroed output buffer of
// that size. The fixed reply comes first, and the builders append optional outputs behind it, so
// their order is part of the layout.
TestRequest key_request(uint16_t opcode, uint32_t session, std::vector<uint32_t> outs,
                        uint16_t req_class = 0) {
    TestRequest r;
    r.req.opcode = opcode;
    r.req.req_class = req_class;
    // The mask drops the top two bits, so 0xC0000005 goes out as session 5. body() applies the
    // same mask, which keeps the record and the body in agreement.
    r.req.sess_handle = session & 0x3FFFFFFF;
    r.req.timeout_s = 20;
    for (uint32_t n : outs) r.out.emplace_back(n, 0);
    return r;
}

// A body of `len` bytes with the session at 12.
Bytes body(size_t len, uint32_t session) {
    // `len` must be at least 16 for the session word to fit. Fields that a builder doesn't write
    // stay zero.
    Bytes b(len, 0);
    put_be32(b.data() + 12, session & 0x3FFFFFFF);
    return b;
}

// Appends the optional outputs in a fixed order, data room before attestation. With `room` 0 no
// empty buffer is left in its place, so the attestation moves up from out[2] to out[1].
void add_outputs(TestRequest &r, uint32_t room, bool attest, uint32_t attest_len) {
    if (room) r.out.emplace_back(room, 0);
    if (attest) {
        r.out.emplace_back(attest_len, 0);
        r.req.attest = 1;
    }
}

}  // namespace

// The other entry writers end here. An entry is id, length and value without padding, so class 4
// as text is 00000000 00000002 34 0A, ten bytes. `count` rises with each entry and goes out in the
// request, so appending to `bytes` directly would make the two disagree.
Tmpl &Tmpl::raw(uint32_t id, const Bytes &v) {
    Bytes e(8);
    put_be32(e.data(), id);
    put_be32(e.data() + 4, static_cast<uint32_t>(v.size()));
    bytes.insert(bytes.end(), e.begin(), e.end());
    bytes.insert(bytes.end(), v.begin(), v.end());
    ++count;
    return *this;
}

// The newline counts towards the length and no NUL follows: 32 becomes "32\n", three bytes.
Tmpl &Tmpl::num(uint32_t id, int64_t v) {
    std::string s = std::to_string(v) + "\n";
    return raw(id, Bytes(s.begin(), s.end()));
}

Tmpl &Tmpl::flag(uint32_t id, bool v) {
    return raw(id, Bytes{static_cast<uint8_t>(v ? '1' : '0'), 0});
}

// The value goes out as eight binary big-endian bytes, not as the decimal text of num().
Tmpl &Tmpl::ext64(uint32_t id, uint64_t v) {
    Bytes b(8);
    put_be64(b.data(), v);
    return raw(id, b);
}

// The ids follow an eight-byte prefix, two bytes each, with no count field. Two ids make a 12-byte
// value, and the number of ids follows from its length.
Tmpl &Tmpl::users(const std::vector<uint16_t> &ids) {
    Bytes b = {'u', 's', 'e', 'r', 's', ':', 0, 0};
    for (uint16_t id : ids)
        b.insert(b.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    return raw(aid::kVendorDefined, b);
}

// Unlike users(), this form has a count byte after the NUL, so the prefix is nine bytes and two
// ids make 17. The count limits a list to 255 ids. The ids go in unmasked.
Tmpl &Tmpl::sessions(const std::vector<uint32_t> &ids) {
    Bytes b = {'s', 'e', 's', 's', 'n', 's', ':', 0, static_cast<uint8_t>(ids.size())};
    for (uint32_t id : ids) {
        Bytes w = word(id);
        b.insert(b.end(), w.begin(), w.end());
    }
    return raw(aid::kVendorDefined, b);
}

// Adds two separate entries under the same vendor id, so `count` rises by two. The values are 12
// and 10 bytes long.
Tmpl &Tmpl::m_values(uint32_t manage, uint8_t use) {
    Bytes m = {'m', '_', 'v', 'a', 'l', 'u', 'e', ':'}, w = word(manage);
    m.insert(m.end(), w.begin(), w.end());
    raw(aid::kVendorDefined, m);
    return raw(aid::kVendorDefined, Bytes{'m', '_', 'v', 'a', 'l', 'u', 'e', '2', ':', use});
}

// The length covers the 12 header bytes as well. Two ten-byte entries give count 2 and length 32,
// and an empty template gives count 0 and length 12.
Bytes Tmpl::with_header() const {
    Bytes b(12, 0);
    put_be32(b.data() + 4, count);
    put_be32(b.data() + 8, static_cast<uint32_t>(bytes.size() + 12));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

// The entries go out in the order of the calls. Key types 31 and 21 get the wrap and unwrap flags
// in addition, which makes 17 entries instead of 15, with m_values() counting as two.
Tmpl secret_template(uint32_t key_type, uint32_t len, bool token) {
    Tmpl t;
    t.num(aid::kClass, 4).num(aid::kDerive, 1);
    if (key_type == 31 || key_type == 21) t.flag(aid::kWrap, true).flag(aid::kUnwrap, true);
    t.flag(aid::kSign, true).flag(aid::kVerify, true).num(aid::kKeyType, key_type);
    t.num(aid::kToken, token ? 1 : 0).raw(aid::kAccess, {'1', '\n'}).m_values(0, 0);
    t.flag(aid::kEncrypt, true).flag(aid::kDecrypt, true).flag(aid::kPrivate, true);
    t.flag(aid::kSensitive, true).flag(aid::kExtractable, true).num(aid::kValueLen, len);
    return t;
}

// Key type 1 gets no wrap flag, and type 0 alone gets encrypt. `bits_or_curve` goes out under
// kModulusBits for every key type, so the caller picks the meaning that fits the type.
Tmpl public_template(uint32_t key_type, uint32_t bits_or_curve, uint32_t exponent) {
    Tmpl t;
    t.num(aid::kClass, 2);
    if (key_type != 1) t.flag(aid::kWrap, true);
    t.num(aid::kKeyType, key_type).num(aid::kToken, 1).raw(aid::kAccess, {'1', '\n'});
    t.m_values(0, 0);
    if (key_type == 0) t.flag(aid::kEncrypt, true);
    t.raw(aid::kVerify, {'1', 0});
    // An exponent of 0 leaves the entry out instead of sending a zero.
    if (exponent) t.num(aid::kPublicExponent, exponent);
    return t.num(aid::kModulusBits, bits_or_curve);
}

// Counterpart of public_template() with the same type cases: type 1 gets no unwrap, type 0 gets
// decrypt. Type 3 carries a derive entry as well.
Tmpl private_template(uint32_t key_type) {
    Tmpl t;
    t.num(aid::kClass, 3);
    if (key_type == 3) t.num(aid::kDerive, 1);
    if (key_type != 1) t.flag(aid::kUnwrap, true);
    t.num(aid::kKeyType, key_type).num(aid::kToken, 1).raw(aid::kAccess, {'1', '\n'});
    t.m_values(0, 0).raw(aid::kSign, {'1', 0});
    if (key_type == 0) t.flag(aid::kDecrypt, true);
    return t.flag(aid::kPrivate, true).flag(aid::kSensitive, true).flag(aid::kExtractable, true);
}

// The outputs are the 24-byte reply, then the attributes if `attr_room` is set, then the
// attestation if asked for. Word 0 of the body has to announce the attribute buffer, so both
// depend on `attr_room`.
TestRequest generate_key_request(uint32_t session, uint32_t mechanism, const Tmpl &t,
                                 uint32_t attr_room, bool attest) {
    TestRequest r = key_request(23, session, {24});
    Bytes b = body(24, session);
    put_be32(b.data(), attr_room ? 1 : 0);
    put_be32(b.data() + 16, kVersionWord);
    put_be32(b.data() + 20, mechanism);
    r.in = {b, t.with_header()};
    add_outputs(r, attr_room, attest, kCreationAttest);
    return r;
}

// The body is four bytes longer than for a single key, and its last word, at 24, stays zero. The
// public template must come before the private one in the inputs.
TestRequest generate_pair_request(uint32_t session, uint32_t mechanism, const Tmpl &pub,
                                  const Tmpl &priv, uint32_t attr_room, bool attest) {
    TestRequest r = key_request(25, session, {984});
    Bytes b = body(28, session);
    put_be32(b.data(), attr_room ? 1 : 0);
    put_be32(b.data() + 16, kVersionWord);
    put_be32(b.data() + 20, mechanism);
    r.in = {b, pub.with_header(), priv.with_header()};
    add_outputs(r, attr_room, attest, kCreationAttest);
    return r;
}

TestRequest gen_and_wrap_request(uint32_t session, uint32_t mechanism, const Tmpl &t,
                                 const Tmpl *priv, uint8_t hash, const Bytes &wrapping_der,
                                 uint32_t room, bool with_attrs) {
    // A null `priv` selects the single-key command. Both calls leave the attribute room and
    // attestation at their defaults, so `out` holds just the reply at this point and the wrapped
    // key becomes out[1].
    TestRequest r = priv ? generate_pair_request(session, mechanism, t, *priv)
                         : generate_key_request(session, mechanism, t);
    // Overwrites the word the base builder set: 8 without attributes, 9 with them. No separate
    // attribute buffer is added, so `room` is the one buffer behind the reply.
    put_be32(r.in[0].data(), 8 | (with_attrs ? 1 : 0));
    put_be32(r.in[0].data() + 16, kVersionWord | hash);
    // Eight bytes go ahead of the DER data: 4180 and the DER length. For 294 bytes of DER they are
    // 00 00 10 54 00 00 01 26.
    Bytes block = word(4180), len = word(static_cast<uint32_t>(wrapping_der.size()));
    block.insert(block.end(), len.begin(), len.end());
    r.in.push_back(block);
    r.in.push_back(wrapping_der);
    r.out.emplace_back(room, 0);
    return r;
}

TestRequest create_object_request(uint32_t session, const Tmpl &t, const Bytes &value,
                                  uint32_t attr_room) {
    TestRequest r = key_request(15, session, {24});
    Bytes b = body(20, session);
    put_be32(b.data(), attr_room ? 1 : 0);
    put_be32(b.data() + 16, kVersionWord);
    r.in = {b, t.with_header(), word(static_cast<uint32_t>(value.size()))};
    // The length word is sent even for an empty value, but the value buffer is not. An empty value
    // thus gives three inputs, any other four.
    if (!value.empty()) r.in.push_back(value);
    add_outputs(r, attr_room, false, 0);
    return r;
}

// Salt and password each follow their own length word, and an empty one leaves just the word, so
// the index of later inputs depends on both. The word at 16 stays zero here.
TestRequest pbe_request(uint32_t session, bool sha256, const Bytes &salt, const Bytes &password,
                        uint32_t iterations, const Tmpl &t, uint32_t attest_len, bool attest) {
    TestRequest r = key_request(155, session, {24});
    Bytes b = body(24, session);
    put_be32(b.data() + 20, sha256 ? 0x820D : 0x8203);
    r.in = {b, word(static_cast<uint32_t>(salt.size()))};
    if (!salt.empty()) r.in.push_back(salt);
    r.in.push_back(word(static_cast<uint32_t>(password.size())));
    if (!password.empty()) r.in.push_back(password);
    r.in.push_back(word(iterations));
    r.in.push_back(t.with_header());
    if (attest_len) r.out.emplace_back(attest_len, 0);
    // Set apart from `attest_len`, unlike in add_outputs(), so a test can send the flag without a
    // buffer or a buffer without the flag.
    r.req.attest = attest ? 1 : 0;
    return r;
}

TestRequest get_attribute_request(uint32_t session, uint64_t handle, uint32_t attr, uint32_t room,
                                  uint8_t options, bool attest) {
    TestRequest r = key_request(room ? 19 : 20, session, {20});
    Bytes b = body(40, session);
    // Byte 18 is the third byte of the big-endian word at 16, so 0x04 there equals kVersionWord.
    // Options share that byte: option 1 makes the word 0x500.
    b[18] = static_cast<uint8_t>(0x04 | options);
    put_be64(b.data() + 24, handle);
    put_be32(b.data() + 32, attr);
    r.in = {b};
    add_outputs(r, room, attest, kAttestLen);
    return r;
}

// Built like get_attribute_request(), but the body ends after the handle because no attribute id
// is sent.
TestRequest get_all_request(uint32_t session, uint64_t handle, uint32_t room, uint8_t options,
                            bool attest) {
    TestRequest r = key_request(room ? 34 : 33, session, {20});
    Bytes b = body(32, session);
    b[18] = static_cast<uint8_t>(0x04 | options);
    put_be64(b.data() + 24, handle);
    r.in = {b};
    add_outputs(r, room, attest, kAttestLen);
    return r;
}

TestRequest set_attribute_request(uint32_t session, uint64_t handle, const Tmpl &t) {
    TestRequest r = key_request(21, session, {16});
    Bytes b = body(32, session);
    put_be32(b.data() + 16, kVersionWord);
    put_be64(b.data() + 24, handle);
    // Count and length travel in a buffer of their own and the entries follow without the template
    // header. The length therefore leaves out the 12 header bytes: one ten-byte entry gives 1 and
    // 10.
    Bytes lens = word(t.count), len = word(static_cast<uint32_t>(t.bytes.size()));
    lens.insert(lens.end(), len.begin(), len.end());
    r.in = {b, lens, t.bytes};
    r.req.key_handle = handle;
    return r;
}

TestRequest key_info_request(uint32_t session, uint64_t handle, uint32_t mode) {
    TestRequest r = key_request(16, session, {72});
    Bytes b = body(72, session);
    put_be32(b.data() + 8, mode);
    // Keeps the low 27 bits of the handle, so 0x8000001 goes out as 1.
    put_be64(b.data() + 24, handle & 0x7FFFFFF);
    r.in = {b};
    return r;
}

TestRequest handle_request(uint16_t opcode, uint32_t session, uint64_t handle, uint32_t room) {
    TestRequest r = key_request(opcode, session, {16});
    Bytes b = body(32, session);
    // Opcode 31 takes the full 64-bit handle, while the other opcodes get the low 27 bits.
    put_be64(b.data() + 24, opcode == 31 ? handle : handle & 0x7FFFFFF);
    r.in = {b};
    if (room) r.out.emplace_back(room, 0);
    return r;
}

// Both lists share one input buffer, sessions first. One session and two users give 13 + 13 = 26
// bytes. With both lists empty the second buffer is still sent, with length zero.
TestRequest share_request(uint32_t session, uint64_t handle, bool share,
                          const std::vector<uint32_t> &sessions,
                          const std::vector<uint16_t> &users) {
    TestRequest r = key_request(18, session, {16});
    Bytes b = body(32, session);
    put_be32(b.data() + 16, share ? 1 : 0);
    put_be64(b.data() + 24, handle & 0x7FFFFFF);
    Bytes list;
    if (!sessions.empty()) {
        list = {'s', 'e', 's', 's', 'n', 's', ':', 0, static_cast<uint8_t>(sessions.size())};
        for (uint32_t s : sessions) {
            Bytes w = word(s & 0x3FFFFFFF);
            list.insert(list.end(), w.begin(), w.end());
        }
    }
    if (!users.empty()) {
        // This form has a count byte after two NULs, which Tmpl::users() lacks, so the two
        // encodings can't be swapped.
        Bytes u = {'u', 's', 'e', 'r', 's', ':', 0, 0, static_cast<uint8_t>(users.size())};
        for (uint16_t id : users)
            u.insert(u.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
        list.insert(list.end(), u.begin(), u.end());
    }
    r.in = {b, list};
    return r;
}

TestRequest owner_request(uint32_t session, uint64_t handle, uint16_t owner, const Bytes &kcv) {
    TestRequest r = key_request(258, session, {20});
    Bytes b = body(48, session);
    put_be64(b.data() + 24, handle);
    put_be16(b.data() + 32, owner);
    // `kcv` has the eight bytes from 34 to 41, because its length goes into byte 42. A shorter
    // value leaves zeros behind it.
    std::copy(kcv.begin(), kcv.end(), b.begin() + 34);
    b[42] = static_cast<uint8_t>(kcv.size());
    r.in = {b};
    return r;
}

TestRequest find_request(uint16_t opcode, uint32_t session, uint64_t start, const Tmpl &t,
                         uint32_t capacity) {
    TestRequest r = key_request(opcode, session, {24});
    Bytes b = body(20, session);
    // The width decides where the number lands. Start 5 is 00000005 00000000 for opcode 205 and
    // 00000000 00000005 for the others.
    if (opcode == 205)
        put_be32(b.data(), static_cast<uint32_t>(start));
    else
        put_be64(b.data(), start);
    r.in = {b, t.with_header()};
    if (capacity) r.out.emplace_back(capacity * 8, 0);
    return r;
}

TestRequest find_all_request(uint16_t opcode, uint32_t session, uint32_t start, uint16_t user,
                             uint32_t capacity) {
    TestRequest r = key_request(opcode, session, {24});
    Bytes b = body(20, session);
    put_be32(b.data(), start);
    put_be32(b.data() + 16, user);
    r.in = {b};
    // An entry takes nine bytes here against eight in find_request(), so ten entries need 90
    // bytes.
    if (capacity) r.out.emplace_back(capacity * 9, 0);
    return r;
}

TestRequest extract_request(uint16_t opcode, uint32_t session, uint64_t handle, uint32_t room,
                            uint8_t selector) {
    TestRequest r = key_request(opcode, session, {20});
    Bytes b = body(40, session);
    // The selector is the first byte of the word at 16, and the other three stay zero.
    b[16] = selector;
    put_be64(b.data() + 24, handle);
    r.in = {b};
    if (room) r.out.emplace_back(room, 0);
    return r;
}

TestRequest insert_request(uint16_t opcode, uint32_t session, uint64_t wanted, const Bytes &object,
                           uint32_t flags) {
    TestRequest r = key_request(opcode, session, {24});
    Bytes b = body(32, session);
    put_be32(b.data() + 16, flags);
    put_be64(b.data() + 24, wanted);
    // An empty object still adds a third, empty buffer, unlike the value in
    // create_object_request().
    r.in = {b, word(static_cast<uint32_t>(object.size())), object};
    return r;
}

TestRequest park_request(uint32_t session, uint64_t handle, uint64_t parking, uint32_t room,
                         bool attest) {
    TestRequest r = key_request(230, session, {20});
    Bytes b = body(40, session);
    put_be32(b.data() + 16, kVersionWord);
    put_be64(b.data() + 24, handle);
    put_be64(b.data() + 32, parking);
    r.in = {b};
    // Added even when `room` is 0, so the attestation stays at out[2], where add_outputs() would
    // let it move up.
    r.out.emplace_back(room, 0);
    if (attest) {
        r.out.emplace_back(kAttestLen, 0);
        r.req.attest = 1;
    }
    return r;
}

// The reply is 24 bytes, as for the other commands that new_handle() can read, against 20 for
// parking. With no data output, the attestation is out[1].
TestRequest unpark_request(uint32_t session, uint64_t wanted, uint64_t parking, const Bytes &object,
                           bool attest) {
    TestRequest r = key_request(231, session, {24});
    Bytes b = body(40, session);
    put_be32(b.data() + 16, kVersionWord);
    put_be64(b.data() + 24, wanted);
    put_be64(b.data() + 32, parking);
    r.in = {b, word(static_cast<uint32_t>(object.size())), object};
    if (attest) {
        r.out.emplace_back(kAttestLen, 0);
        r.req.attest = 1;
    }
    return r;
}

// The handle fills all eight bytes from 32, and the word at 24 stays zero. verify_request() uses
// that word for the message length.
TestRequest sign_request(uint32_t session, uint64_t handle, uint32_t mechanism, const Bytes &msg,
                         uint32_t room) {
    TestRequest r = key_request(49, session, {16});
    Bytes b = body(40, session);
    put_be32(b.data() + 8, 1);
    put_be32(b.data() + 20, static_cast<uint32_t>(msg.size()));
    put_be32(b.data() + 28, mechanism);
    put_be64(b.data() + 32, handle);
    r.in = {b, msg};
    if (room) r.out.emplace_back(room, 0);
    return r;
}

TestRequest verify_request(uint32_t session, uint64_t handle, uint32_t mechanism, const Bytes &msg,
                           const Bytes &sig) {
    TestRequest r = key_request(50, session, {16});
    Bytes b = body(40, session);
    put_be32(b.data() + 8, 1);
    // Here the word at 20 holds the signature length, where signing has the message length. The
    // signature buffer must likewise come before the message.
    put_be32(b.data() + 20, static_cast<uint32_t>(sig.size()));
    put_be32(b.data() + 24, static_cast<uint32_t>(msg.size()));
    put_be32(b.data() + 28, mechanism);
    // Writes the low 32 bits into the second half of the field at 32. For handles below 2^32 the
    // bytes match the 64-bit form of sign_request().
    put_be32(b.data() + 36, static_cast<uint32_t>(handle));
    r.in = {b, sig, msg};
    return r;
}

TestRequest ecdh_request(uint32_t session, uint64_t handle, const Bytes &peer, uint64_t context) {
    TestRequest r = key_request(51, session, {16});
    Bytes b = body(32, session);
    put_be32(b.data() + 24, static_cast<uint32_t>(peer.size()));
    put_be32(b.data() + 28, static_cast<uint32_t>(handle));
    r.in = {b, peer};
    // The context travels in the request record, not in the body.
    r.req.context = context;
    return r;
}

TestRequest random_request(uint32_t session, uint32_t len) {
    // Sends no input buffers; the session goes in the record alone, and the one output is `len`
    // bytes long.
    return key_request(5, session, {len}, 2);
}

// Needs at least one output. In a 24-byte reply the handle is the last eight bytes.
uint64_t new_handle(const TestRequest &r) {
    return be64_at(r.out[0], 16);
}

uint32_t be32_at(const Bytes &b, size_t at) {
    // A read past the end gives 0 instead of failing, so a test can't tell a short reply from a
    // zero field by this value.
    return b.size() < at + 4 ? 0 : get_be32(b.data() + at);
}

uint64_t be64_at(const Bytes &b, size_t at) {
    // Each half has its own bounds check: from a six-byte buffer at 0, the high word is real and
    // the low word is 0.
    return (uint64_t{be32_at(b, at)} << 32) | be32_at(b, at + 4);
}

// Walks the entries behind the 12-byte header and returns the first match, so later entries with
// the same id are not reached. `found` tells an empty value from a missing entry.
Bytes list_value(const Bytes &list, uint32_t id, bool *found) {
    if (found) *found = false;
    // The buffer may be larger than the list in it, so the length word at 8 sets the end, capped
    // by the buffer size. One ten-byte entry gives 22: the walk starts at 12 and the value is
    // bytes 20 and 21.
    size_t end = std::min<size_t>(list.size(), be32_at(list, 8));
    for (size_t off = 12; off + 8 <= end;) {
        uint32_t eid = be32_at(list, off), len = be32_at(list, off + 4);
        // An entry whose value would run past the end stops the walk, and the id counts as not
        // found.
        if (off + 8 + len > end) break;
        if (eid == id) {
            if (found) *found = true;
            return Bytes(list.begin() + static_cast<long>(off + 8),
                         list.begin() + static_cast<long>(off + 8 + len));
        }
        off += 8 + len;
    }
    return {};
}

}  // namespace simtest

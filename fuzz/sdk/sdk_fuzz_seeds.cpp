// Writes the seeds of the SDK's binary fuzz targets (reply scatter, template
// walks, attribute printers), built with the tests' own template builders so
// each seed is a well-formed input of its target:
//   sdk_fuzz_seeds fuzz/sdk/corpus
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "seed_writer.h"
#include "zym2_attributes.h"
#include "zym2_msg.h"
#include "zym2_user_attrs.h"

namespace {

using testutil::B;
using testutil::Entry;
using testutil::N;
using testutil::Raw;

// The input of fuzz_reply_scatter: header, output count, then bytes that
// give the output sizes (each first byte % 64) and are the payload too.
SeedBytes scatter_input(uint32_t status, uint32_t announced, uint8_t n_out,
                        const SeedBytes &payload) {
    DaemonMsgHeader hdr;
    // Clears the padding and the fields not set below: the struct goes into the seed as raw bytes,
    // and stray ones would make the seeds differ from run to run.
    std::memset(&hdr, 0, sizeof hdr);
    hdr.status = status;
    hdr.req_id = 7;
    hdr.opcode = 0x30;
    hdr.msg_type = MSG_CLASS_CRYPTO;
    hdr.op_ctx = 0x1122334455667788ull;
    // The 32-bit length is split over two 16-bit fields, low half first: 0x1FFFF becomes out_len
    // 0xFFFF and out_len2 1.
    hdr.out_len = static_cast<uint16_t>(announced);
    hdr.out_len2 = static_cast<uint16_t>(announced >> 16);
    SeedBytes in(reinterpret_cast<const uint8_t *>(&hdr),
                 reinterpret_cast<const uint8_t *>(&hdr) + sizeof hdr);
    in.push_back(n_out);
    in.insert(in.end(), payload.begin(), payload.end());
    return in;
}

// Puts the output sizes first, then fills up to `total` with 0x40 plus the position. Sizes {16,
// 16, 8} with a total of 40 give three size bytes and 37 filler bytes, from 0x43 to 0x67. A total
// below the number of sizes adds nothing.
SeedBytes sized_payload(std::vector<uint8_t> sizes, size_t total) {
    SeedBytes p = sizes;
    while (p.size() < total) p.push_back(static_cast<uint8_t>(0x40 + p.size()));
    return p;
}

void reply_scatter(SeedFolder &out) {
    const char *t = "fuzz_reply_scatter";
    out.write(t, "three_outputs", scatter_input(0, 40, 3, sized_payload({16, 16, 8}, 40)));
    // The two outputs ask for 32 bytes, but only 20 are announced and present.
    out.write(t, "short_payload", scatter_input(0, 20, 2, sized_payload({16, 16}, 20)));
    out.write(t, "error_without_payload", scatter_input(0x40000087, 0, 2, {10, 10}));
    // 33 sizes of 2 ask for 66 bytes in all, two more than the header announces.
    out.write(t, "outputs_above_32",
              scatter_input(0, 64, 39, sized_payload(std::vector<uint8_t>(33, 2), 64)));
    out.write(t, "announced_above_given",
              scatter_input(0, 0x1FFFF, 8, sized_payload({1, 2, 3, 4, 5, 6, 7, 8}, 24)));
}

SeedBytes with_first(uint8_t first, const std::string &rest) {
    SeedBytes in{first};
    in.insert(in.end(), rest.begin(), rest.end());
    return in;
}

std::string tmpl(const std::vector<Entry> &entries) {
    return testutil::encode(entries);
}

// The count in the header comes from the same list that is encoded, so the two cannot disagree.
std::string nested(const std::vector<Entry> &entries) {
    return testutil::with_header(tmpl(entries), static_cast<uint32_t>(entries.size()));
}

// Keeps the terminating zero as part of the value: "k1" takes three bytes.
std::string text(const char *s) {
    return std::string(s, std::strlen(s) + 1);
}

// Built once and shared by the seeds of two targets, so a change here alters the nested templates
// of both.
const std::vector<Entry> &wrap_entries() {
    static const std::vector<Entry> e = {N(OBJ_ATTR_CLASS, 4), N(OBJ_ATTR_KEY_TYPE, 31),
                                         B(OBJ_ATTR_SENSITIVE, 1), B(OBJ_ATTR_EXTRACTABLE, 0)};
    return e;
}

// The first byte picks the operation (index % 6 of create, generate, set
// attribute, derive, unwrap, find) and the class and type of the key the
// set-attribute check asks about.
void template_validate(SeedFolder &out) {
    const char *t = "fuzz_template_validate";
    // A tag in plain text followed directly by a four-byte word, with no terminator between or
    // after: "users:" gives 10 bytes.
    const std::string users = std::string("users:") + testutil::be32(4);
    const std::string mv = std::string("m_value:") + testutil::be32(2);
    out.write(
        t, "public_key_create",
        with_first(0, tmpl({N(OBJ_ATTR_CLASS, 2), N(OBJ_ATTR_KEY_TYPE, 0),
                            N(OBJ_ATTR_MODULUS_BITS, 2048), N(OBJ_ATTR_PUBLIC_EXPONENT, 65537),
                            B(OBJ_ATTR_VERIFY, 1), B(OBJ_ATTR_ENCRYPT, 1), B(OBJ_ATTR_TOKEN, 1)})));
    out.write(t, "secret_key_generate",
              with_first(1, tmpl({N(OBJ_ATTR_CLASS, 4), N(OBJ_ATTR_KEY_TYPE, 31),
                                  N(OBJ_ATTR_VALUE_LEN, 32), B(OBJ_ATTR_TOKEN, 1),
                                  Raw(OBJ_ATTR_LABEL, text("k1")), B(OBJ_ATTR_SENSITIVE, 1),
                                  B(OBJ_ATTR_EXTRACTABLE, 1), B(OBJ_ATTR_WRAP, 1),
                                  Raw(OBJ_ATTR_WRAP_TEMPLATE, nested(wrap_entries()))})));
    out.write(t, "set_attributes",
              with_first(2, tmpl({Raw(OBJ_ATTR_LABEL, text("renamed")), Raw(OBJ_ATTR_ID, "id-7"),
                                  B(OBJ_ATTR_DECRYPT, 0), N(OBJ_ATTR_M_VALUE, 2)})));
    out.write(t, "secret_key_derive",
              with_first(3, tmpl({N(OBJ_ATTR_CLASS, 4), N(OBJ_ATTR_KEY_TYPE, 31),
                                  N(OBJ_ATTR_VALUE_LEN, 16), Raw(OBJ_ATTR_LABEL, text("d1")),
                                  B(OBJ_ATTR_DERIVE, 1)})));
    out.write(
        t, "private_key_unwrap",
        with_first(4,
                   tmpl({N(OBJ_ATTR_CLASS, 3), N(OBJ_ATTR_KEY_TYPE, 3), B(OBJ_ATTR_SENSITIVE, 1),
                         B(OBJ_ATTR_SIGN, 1), B(OBJ_ATTR_UNWRAP, 1),
                         Raw(OBJ_ATTR_UNWRAP_TEMPLATE, nested(wrap_entries())),
                         Raw(OBJ_ATTR_VENDOR_DEFINED, users), Raw(OBJ_ATTR_VENDOR_DEFINED, mv)})));
    out.write(t, "find",
              with_first(5, tmpl({B(OBJ_ATTR_TOKEN, 1), N(OBJ_ATTR_CLASS, 4),
                                  Raw(OBJ_ATTR_LABEL, text("k1"))})));
    std::vector<Entry> user;
    // Needs the ids to be consecutive. The values follow the parity of the id, so both 0 and 1
    // occur.
    for (uint32_t id = CKA_USER_SIGN; id <= CKA_MANAGE_BY_CO; ++id) user.push_back(N(id, id % 2));
    // First bytes above 5 wrap round in the choice of operation: 6 is create again, 7 generate and
    // 9 derive.
    out.write(t, "user_attributes", with_first(6, tmpl(user)));
    out.write(t, "curve_cache", with_first(7, tmpl({N(415, 100), N(715, 20), N(1034, 0)})));
    // A header stands where the other seeds of this target have their first entry.
    out.write(t, "nested_template", with_first(9, nested(wrap_entries())));
}

// The first byte picks the attribute name the value is printed as (index
// % 11 of the target's list); the value is the rest.
void tlv_print(SeedFolder &out) {
    const char *t = "fuzz_tlv_print";
    // The explicit length is needed: a plain C string would end at the first zero and leave the
    // value empty.
    const std::string ext = std::string("\0\0\0\0\0\0\0\x03", 8);
    // Index 0 is the whole-list form, so the value starts with a header; one of its entries holds
    // a template with a header of its own, which adds a second level.
    out.write(t, "all_attributes",
              with_first(0, nested({N(OBJ_ATTR_CLASS, 4), Raw(OBJ_ATTR_LABEL, text("key")),
                                    Raw(OBJ_ATTR_MODULUS, "\xC0\xFF\xEE\x01"),
                                    Raw(OBJ_ATTR_KCV, "\xFF"), Raw(OBJ_EXT_ATTR1, ext),
                                    Raw(OBJ_ATTR_WRAP_TEMPLATE, nested(wrap_entries())),
                                    N(OBJ_ATTR_VALUE_LEN, 32),
                                    Raw(OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE, "\x01\xFF"),
                                    Raw(OBJ_ATTR_PRIME, "\x17")})));
    out.write(t, "wrap_template", with_first(1, nested(wrap_entries())));
    out.write(t, "label", with_first(3, text("my key")));
    out.write(t, "modulus", with_first(4, std::string(16, '\xA5')));
    out.write(t, "kcv", with_first(5, "\x12\x34\x56"));
    out.write(t, "value_len", with_first(6, "32\n"));
    out.write(t, "ext_attr1", with_first(8, ext));
    out.write(t, "m_values", with_first(9, "\x02\xFF"));
    // A parked object: an 8-byte prefix, then tuples up to the end marker.
    const std::string owner = testutil::be32(7) + std::string("owner\0\0\0", 8);
    // Index 10 names no attribute, but the target hands the same bytes to each of its printers, so
    // the tuple dump still gets them. The owner value is 12 bytes: a four-byte word and a name
    // padded with zeros to eight.
    out.write(
        t, "parked_object",
        with_first(
            10, std::string(8, '\0') +
                    tmpl({Raw(3, text("lbl")), Raw(258, "id1"), Raw(259, "\x01"),
                          Raw(264, testutil::be32(1)), Raw(371, "\xAB\xCD\xEF"),
                          Raw(0xF0000009U, testutil::be32(1)), Raw(0xFFFFFF03U, testutil::be32(1)),
                          Raw(0xF000000AU, owner), Raw(0xF0000006U, testutil::be32(4)),
                          Raw(288, std::string(8, '\x5A')), Raw(0xF000000DU, testutil::be32(2)),
                          Raw(OBJ_EXT_ATTR1, ext), Raw(0xFFFFFFFFU, "")})));
    std::vector<Entry> user;
    for (uint32_t id = CKA_USER_SIGN; id <= CKA_MANAGE_BY_CO; ++id)
        user.push_back(Raw(id, id == CKA_MANAGE_BY_CO ? "\xFF" : "\x01"));
    out.write(t, "user_attributes", with_first(10, nested(user)));
}

// Input of fuzz_key_replies: call, two capacity bytes (times 8), status
// selector, then the answer the request's outputs receive.
SeedBytes key_reply(uint8_t call, uint8_t c1, uint8_t c2, uint8_t status,
                    std::initializer_list<std::string> parts) {
    SeedBytes in{call, c1, c2, status};
    for (const std::string &p : parts) in.insert(in.end(), p.begin(), p.end());
    return in;
}

std::string zeros(size_t n) {
    return std::string(n, '\0');
}

// The reply word 0, then bytes 4 on: `n` bytes with a big-endian word at
// `at` (counted from byte 0 of the reply).
std::string reply(size_t n, size_t at, uint32_t word) {
    // The word must lie inside the `n` bytes: replace() would lengthen the string for a word that
    // sticks out and throw for a start past the end. With n = 24 and at = 20 it fills the last
    // four bytes.
    std::string r = zeros(n);
    std::string w = testutil::be32(word);
    r.replace(at, 4, w);
    return r;
}

// Eight zero bytes, a length word at offset 8 and `n` filler bytes: 20 gives a block of 32.
std::string attribute_block(uint32_t n) {
    return zeros(8) + testutil::be32(n) + std::string(n, '\x41');
}

void key_replies(SeedFolder &out) {
    const char *t = "fuzz_key_replies";
    const std::string wrapped = testutil::be32(40) + zeros(4) + std::string(40, '\x77');
    out.write(t, "generate_attributes",
              key_reply(0, 8, 0, 0, {reply(24, 20, 0x2A), attribute_block(20)}));
    out.write(t, "generate_and_wrap",
              key_reply(1, 8, 16, 0, {reply(24, 20, 0x2B), attribute_block(20), wrapped}));
    out.write(t, "pair_generate_and_wrap",
              key_reply(2, 16, 32, 0,
                        {reply(984, 20, 0x2C), attribute_block(10), attribute_block(6), wrapped}));
    // The capacity byte 4 stands for 32 bytes, less than the 42 of the second block (12 + 30).
    out.write(
        t, "pair_attributes_partial",
        key_reply(3, 4, 0, 1, {reply(984, 28, 0x2D), attribute_block(10), attribute_block(30)}));
    // The words at 12 and 16 both hold 100, the length of the body that follows; bytes 4 and 5
    // hold 0x0014, which is 20. Each replacement is as long as what it replaces, so the reply
    // stays at 20 bytes.
    std::string park = reply(20, 12, 100);
    park.replace(16, 4, testutil::be32(100));
    park.replace(4, 2, std::string("\0\x14", 2));
    out.write(t, "park_attested",
              key_reply(4, 20, 0, 0, {park, std::string(100, '\x11'), std::string(256, '\x90')}));
    out.write(t, "unpark_attested",
              key_reply(5, 0, 100, 0, {reply(24, 20, 0x2E), std::string(256, '\x90')}));
    // The length word 2 covers just "4\n"; six zeros pad it to the 8 bytes that a capacity byte of
    // 1 stands for, so the 256 bytes start after that room.
    out.write(t, "attribute_attested",
              key_reply(6, 1, 100, 0, {reply(20, 16, 2), "4\n", zeros(6), std::string(256, 'a')}));
    // The reply word says 90 while the room is 2 * 8 = 16 bytes, and 16 follow.
    out.write(t, "all_attributes_too_small", key_reply(7, 2, 0, 0, {reply(20, 16, 90), zeros(16)}));
    std::string info = zeros(72);
    info[16] = 3;
    info[17] = 0x21;
    out.write(t, "key_info", key_reply(8, 8, 8, 0, {info}));
    // The reply word says 25, but the 80 bytes that follow, equal to the room of 10 * 8, hold only
    // 20 four-byte words.
    out.write(t, "find_more_than_room",
              key_reply(9, 10, 10, 2, {reply(24, 16, 25), std::string(80, '\x01')}));
    out.write(t, "extract", key_reply(10, 8, 0, 0, {reply(20, 16, 40), std::string(40, '\x33')}));
    out.write(t, "create_and_pbe", key_reply(11, 8, 8, 0, {reply(24, 20, 5), attribute_block(8)}));
    out.write(t, "sign", key_reply(12, 8, 0, 0, {reply(16, 12, 64), std::string(64, '\x5A')}));
}

}  // namespace

int main(int argc, char **argv) {
    // Each function writes to its own target's folder, so their order is free. A failed write does
    // not stop the rest; it makes the exit status 1.
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        reply_scatter(out);
        template_validate(out);
        tlv_print(out);
        key_replies(out);
    });
}

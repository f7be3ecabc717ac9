// Writes the seeds of fuzz_hsmsim_key_bodies: one well-formed input per
// reader (the selector byte, then a key command body laid out from the key
// command tables, template entries, a serialised object from the
// simulator's own encoder, a parked object, a masked object's frame):
//   hsmsim_fuzz_seeds fuzz/hsmsim/corpus
#include <cstdint>
#include <string>
#include <vector>

#include "byte_order.h"
#include "engine_crypto.h"
#include "object_codec.h"
#include "seed_writer.h"

namespace {

// Builds byte strings in memory and writes each, under a name of its own, for one of two fuzz
// targets. Small helpers append big-endian words, id-length-value entries and template headers;
// four groups of calls lay out inputs with them and hand the results to the SeedFolder. In the
// first three groups seed() puts a selector byte in front, running from 0 to 24 without a repeat,
// while the crypto group starts with a row number and request parameters. The groups share no
// buffers, so order matters only inside a seed.
constexpr const char *kTarget = "fuzz_hsmsim_key_bodies";

// A zeroed fixed part with 0x4001 at offset 12. The length must be at least 16 or that write runs
// past the end; callers set their other fields by offset and append variable parts afterwards.
SeedBytes body(size_t len) {
    SeedBytes b(len, 0);
    put_be32(b.data() + 12, 0x4001);
    return b;
}
void add32(SeedBytes *b, uint32_t v) {
    uint8_t w[4];
    put_be32(w, v);
    b->insert(b->end(), w, w + 4);
}
void add(SeedBytes *b, const SeedBytes &more) {
    b->insert(b->end(), more.begin(), more.end());
}
// The length word counts the value alone, so an entry takes 8 bytes more than its value: "4\n"
// gives 10.
SeedBytes entry(uint32_t id, const std::string &value) {
    SeedBytes e;
    add32(&e, id);
    add32(&e, static_cast<uint32_t>(value.size()));
    e.insert(e.end(), value.begin(), value.end());
    return e;
}
// A template behind its header {0, count, length + 12}.
SeedBytes with_header(const std::vector<SeedBytes> &entries) {
    SeedBytes t;
    for (const SeedBytes &e : entries) add(&t, e);
    SeedBytes h;
    add32(&h, 0);
    add32(&h, static_cast<uint32_t>(entries.size()));
    // The 12 is this header's own three words, so the length spans header and entries. One 10-byte
    // entry gives 22.
    add32(&h, static_cast<uint32_t>(t.size() + 12));
    add(&h, t);
    return h;
}
// Numbers travel as decimal text ending in a line feed. The value "1\0" needs its explicit length
// of 2, as a string built from the literal alone would stop at the NUL and lose a byte.
SeedBytes secret_template() {
    return with_header({entry(0, "4\n"), entry(0x100, "31\n"), entry(1, std::string("1\0", 2)),
                        entry(0x161, "32\n")});
}
// The braces make a one-element list holding the selector; the (count, value) form used elsewhere
// would mean something else.
SeedBytes seed(uint8_t which, const SeedBytes &input) {
    SeedBytes s{which};
    add(&s, input);
    return s;
}

void bodies(SeedFolder &out) {
    SeedBytes gen = body(24);
    gen[0] = 1;
    put_be32(gen.data() + 16, 0x400);
    put_be32(gen.data() + 20, 4224);
    add(&gen, secret_template());
    out.write(kTarget, "generate_key", seed(0, gen));

    SeedBytes pair = body(28);
    put_be32(pair.data() + 16, 0x400);
    put_be32(pair.data() + 20, 4160);
    add(&pair, with_header({entry(0, "2\n"), entry(0x121, "415\n")}));
    // The second template follows the first directly, and the length in the first header tells
    // where it starts: 12 + 10 + 12 = 34 bytes, so offset 28 + 34 = 62.
    add(&pair, with_header({entry(0, "3\n"), entry(0x108, std::string("1\0", 2))}));
    out.write(kTarget, "generate_pair", seed(1, pair));

    SeedBytes create = body(20);
    put_be32(create.data() + 16, 0x400);
    add(&create, with_header({entry(0, "4\n"), entry(0x100, "31\n")}));
    // The value's length goes in before the value; resize then fills only the 16 new bytes and
    // leaves the template as it is.
    add32(&create, 16);
    create.resize(create.size() + 16, 0x2B);
    out.write(kTarget, "create_object", seed(2, create));

    SeedBytes pbe = body(24);
    put_be32(pbe.data() + 20, 0x820D);
    add32(&pbe, 4);
    add(&pbe, {'s', 'a', 'l', 't'});
    add32(&pbe, 8);
    add(&pbe, {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'});
    add32(&pbe, 1000);
    add(&pbe, with_header({entry(0, "4\n")}));
    out.write(kTarget, "pbe", seed(3, pbe));

    SeedBytes one = body(40);
    // Differs from the get_all_attributes seed in bit 0x80 of this byte (0x94 against 0x14) and in
    // the attribute id at offset 32, where the other body ends.
    one[18] = 0x94;
    put_be64(one.data() + 24, 32);
    put_be32(one.data() + 32, 0x173);
    out.write(kTarget, "get_attribute", seed(4, one));
    SeedBytes all = body(32);
    all[18] = 0x14;
    put_be64(all.data() + 24, 32);
    out.write(kTarget, "get_all_attributes", seed(5, all));

    SeedBytes set = body(32);
    put_be32(set.data() + 16, 0x400);
    put_be64(set.data() + 24, 32);
    SeedBytes label = entry(3, "renamed");
    add32(&set, 1);
    // Taken from the finished entry, so it includes the id and length words: 8 + 7 = 15 for
    // "renamed".
    add32(&set, static_cast<uint32_t>(label.size()));
    add(&set, label);
    out.write(kTarget, "set_attribute", seed(6, set));

    SeedBytes info = body(72);
    put_be32(info.data() + 8, 2);
    put_be64(info.data() + 24, 32);
    out.write(kTarget, "key_info", seed(7, info));

    SeedBytes share = body(32);
    put_be32(share.data() + 16, 1);
    put_be64(share.data() + 24, 32);
    // Each list opens with a tag padded by NULs to 8 bytes, then a count byte. Here one 32-bit
    // number follows; the users list below holds two 16-bit ones, 2 and 3.
    add(&share, {'s', 'e', 's', 's', 'n', 's', ':', 0, 1});
    add32(&share, 0x4002);
    add(&share, {'u', 's', 'e', 'r', 's', ':', 0, 0, 2, 0, 2, 0, 3});
    out.write(kTarget, "share", seed(8, share));

    SeedBytes owner = body(48);
    put_be64(owner.data() + 24, 32);
    put_be16(owner.data() + 32, 2);
    owner[34] = 0xAB;
    owner[35] = 0xCD;
    owner[36] = 0xEF;
    owner[42] = 3;
    out.write(kTarget, "modify_owner", seed(9, owner));

    SeedBytes find = body(20);
    put_be64(find.data(), 64);
    add(&find, with_header({entry(3, "page")}));
    out.write(kTarget, "find_from_handle", seed(10, find));
    SeedBytes count = body(20);
    put_be32(count.data(), 10);
    add(&count, with_header({entry(0, "-1\n"), entry(0x171, "1\n")}));
    out.write(kTarget, "find_from_position", seed(11, count));

    SeedBytes insert = body(32);
    put_be32(insert.data() + 16, 1);
    put_be64(insert.data() + 24, 32);
    add32(&insert, 56);
    insert.resize(insert.size() + 56, 0x33);
    out.write(kTarget, "insert_masked", seed(12, insert));

    SeedBytes park = body(40);
    put_be32(park.data() + 16, 0x400);
    put_be64(park.data() + 24, 64);
    put_be64(park.data() + 32, 32);
    out.write(kTarget, "park", seed(13, park));
    // Copied after park is complete, so the fields at 16, 24 and 32 carry over; only the word at
    // 20 and the 24-byte tail with its length are new.
    SeedBytes unpark = park;
    put_be32(unpark.data() + 20, 1);
    add32(&unpark, 24);
    unpark.resize(unpark.size() + 24, 0x44);
    out.write(kTarget, "unpark", seed(14, unpark));

    SeedBytes sign = body(40);
    put_be32(sign.data() + 8, 1);
    // Must equal the length of the "hello" appended below. The verify seed has two inputs behind
    // its fixed part and so two lengths, 4 at offset 20 and 5 at offset 24, in the order the
    // inputs are laid down.
    put_be32(sign.data() + 20, 5);
    put_be32(sign.data() + 28, 64);
    put_be64(sign.data() + 32, 96);
    add(&sign, {'h', 'e', 'l', 'l', 'o'});
    out.write(kTarget, "sign", seed(15, sign));
    SeedBytes verify = body(40);
    put_be32(verify.data() + 20, 4);
    put_be32(verify.data() + 24, 5);
    put_be32(verify.data() + 28, 4163);
    put_be32(verify.data() + 36, 64);
    add(&verify, {0x30, 0x02, 0x01, 0x01, 'h', 'e', 'l', 'l', 'o'});
    out.write(kTarget, "verify", seed(16, verify));

    SeedBytes ecdh = body(32);
    put_be32(ecdh.data() + 24, 32);
    put_be32(ecdh.data() + 28, 128);
    ecdh.resize(ecdh.size() + 32, 0x09);
    out.write(kTarget, "ecdh", seed(17, ecdh));
}

// These seeds hold stored forms of objects instead of command bodies, so none starts from body().
// The first is a bare run of entries without the 12-byte template header.
void objects(SeedFolder &out) {
    SeedBytes tmpl;
    for (const SeedBytes &e :
         {entry(0, "4\n"), entry(1, std::string("1\0", 2)), entry(0x122, "65537\n"),
          entry(0x80000000, std::string("users:\0\0\0\2", 10)),
          entry(0x1000, std::string(8, '\0'))})
        add(&tmpl, e);
    out.write(kTarget, "template_entries", seed(18, tmpl));

    hsmsim::KeyObject o;
    o.number = 96;
    o.owner_node = 2;
    o.key_class = hsmsim::kClassSecret;
    o.key_type = hsmsim::kTypeAes;
    o.owner = 1;
    o.users = {2};
    o.value = hsmsim::SecretBytes(16, 0x5A);
    // Attribute values are raw bytes here, not the decimal text of the templates. The encoder lays
    // out the bytes, so this seed follows any change to its format once it is written again.
    o.attrs = {{0, {4}}, {3, {'k'}}};
    hsmsim::SecretBytes s = hsmsim::encode_object(o);
    out.write(kTarget, "serialised_object", seed(19, SeedBytes(s.begin(), s.end())));

    // A parked object's clear part with its nonce, a ciphertext and tag of
    // zeros behind it.
    SeedBytes tuples;
    add(&tuples, entry(0xF0000005, std::string("\0\0\0\4", 4)));
    add(&tuples, entry(0xFFFFFF00, "\x01\x02\x03"));
    add(&tuples, entry(0xFFFFFF01, std::string(12, 'n')));
    add(&tuples, entry(0xFFFFFFFF, ""));
    SeedBytes parked = {'A', 'W', 'P', 'K'};
    // Counts the tuples only, neither the 8 bytes in front of them nor the 48 zeros behind, so it
    // has to be taken before the zeros are added.
    add32(&parked, static_cast<uint32_t>(tuples.size()));
    add(&parked, tuples);
    parked.resize(parked.size() + 48, 0);
    out.write(kTarget, "parked_object", seed(20, parked));

    SeedBytes masked = {'A', 'W', 'M', 'O', 1, 1, 0, 0};
    // The sum is the whole frame, 72 bytes: the 8 set above stay, and 64 bytes of filler follow.
    masked.resize(8 + 16 + 32 + 16, 0x5C);
    out.write(kTarget, "masked_object", seed(21, masked));
}

// Derive (ECDH + HMAC-SHA-256) with a label, a context and a peer key;
// split with two targets; a KEK request with a short public key.
void derived(SeedFolder &out) {
    SeedBytes derive = body(40), params(44, 0);
    put_be32(derive.data() + 20, 0xC8000006);
    put_be32(derive.data() + 28, 0x2A);
    params[0] = 1;
    put_be32(params.data() + 12, 32);
    put_be32(params.data() + 16, 1);
    params[20] = 1;
    put_be32(params.data() + 32, 4);
    put_be32(params.data() + 36, 4);
    add(&params, entry(1, "label"));
    add(&params, entry(2, "context"));
    // 65 bytes is the size of an uncompressed point with 32-byte coordinates, 1 + 2 * 32, and 4 is
    // the lead byte of that form.
    add(&params, entry(5, std::string(65, '\x04')));
    // Set only now because the size includes the three entries: 44 + 13 + 15 + 73 = 145. The
    // template that follows is not counted.
    put_be32(derive.data() + 32, static_cast<uint32_t>(params.size()));
    add(&derive, params);
    add(&derive, secret_template());
    out.write(kTarget, "derive_key", seed(22, derive));

    SeedBytes split = body(448);
    put_be32(split.data() + 16, 0x400);
    put_be32(split.data() + 24, 2);
    put_be32(split.data() + 36, 0x2A);
    put_be32(split.data() + 40, 2);
    put_be32(split.data() + 52, 0x1000);
    put_be32(split.data() + 60, 0x1001);
    add(&split, secret_template());
    out.write(kTarget, "split_key", seed(23, split));

    SeedBytes kek = body(24);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n";
    // One length covers both the 32 filler bytes and the PEM text: 32 + 52 = 84. The PEM has its
    // two armour lines and no key data between them.
    put_be32(kek.data() + 20, static_cast<uint32_t>(32 + pem.size()));
    kek.resize(kek.size() + 32, 0x33);
    kek.insert(kek.end(), pem.begin(), pem.end());
    out.write(kTarget, "key_encryption_key", seed(24, kek));
}

// Seeds of fuzz_hsmsim_crypto: {row, flags, param1, param2, rlen} and the
// inputs of one well-formed request per operation, naming the fuzzer's
// keys 6 (AES-128), 7 (3DES), 8 (RC4) and 9 (generic secret).
SeedBytes be16s(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// A 64-bit big-endian number with its value in the last byte. Some seeds below also use it for
// plain numbers, such as 16 and 100, which name no key.
SeedBytes key_input(uint8_t number) {
    return {0, 0, 0, 0, 0, 0, 0, number};
}
// The inputs follow the 8-byte prefix with no lengths or separators, so their order and exact
// sizes matter. The aes_cbc_encrypt seed is 8 + 16 + 8 + 32 = 64 bytes.
SeedBytes engine(uint8_t row, uint8_t flags, uint16_t p1, uint16_t p2, uint16_t rlen,
                 std::initializer_list<SeedBytes> inputs) {
    SeedBytes s{row, flags};
    add(&s, be16s(p1));
    add(&s, be16s(p2));
    add(&s, be16s(rlen));
    for (const SeedBytes &i : inputs) add(&s, i);
    return s;
}
SeedBytes h0(uint32_t type) {
    hsmsim::EngineBytes v = hsmsim::initial_hash_value(type);
    return SeedBytes(v.begin(), v.end());
}
// A decrypt-and-encrypt header: classes 4, the words given, input length 32,
// key 6 on both sides.
SeedBytes de_header(uint8_t dec_iv, uint8_t enc_iv, uint16_t dec_word, uint16_t dec_p1,
                    uint16_t dec_p2, uint16_t enc_word, uint16_t enc_p1, uint16_t enc_p2) {
    SeedBytes h(64, 0);
    put_be16(h.data(), 4);
    put_be16(h.data() + 2, 4);
    h[4] = dec_iv;
    h[5] = enc_iv;
    put_be16(h.data() + 6, dec_word);
    put_be16(h.data() + 8, dec_p1);
    put_be16(h.data() + 10, dec_p2);
    put_be16(h.data() + 12, enc_word);
    put_be16(h.data() + 14, enc_p1);
    put_be16(h.data() + 16, enc_p2);
    put_be16(h.data() + 26, 32);
    // The last byte of the 8-byte big-endian number at offset 32, the same form key_input() gives;
    // 47 ends the one at 40. Offsets 18 to 25 stay zero for callers to fill in.
    h[39] = 6;
    h[47] = 6;
    return h;
}

void crypto(SeedFolder &out) {
    const char *t = "fuzz_hsmsim_crypto";
    const SeedBytes iv16(16, 0x01), iv8(8, 0x02), data32(32, 0x61), abc = {'a', 'b', 'c'};
    out.write(t, "aes_cbc_encrypt", engine(0, 1, 0, 0, 32, {iv16, key_input(6), data32}));
    out.write(t, "aes_ecb_decrypt", engine(1, 1, 16, 0, 32, {key_input(6), data32}));
    // The 13 data bytes are not whole blocks; the room asked for, 16, is the next multiple of the
    // 8-byte DES block.
    out.write(t, "des3_cbc_encrypt", engine(2, 1, 0, 0, 16, {iv8, key_input(7), SeedBytes(13, 3)}));
    out.write(t, "aes_ctr", engine(4, 1, 20, 0, 20, {iv16, key_input(6), SeedBytes(20, 4)}));
    out.write(t, "rc4_init", engine(6, 1, 0, 0, 0, {key_input(8)}));
    out.write(t, "rc4", engine(7, 0, 0, 0, 16, {SeedBytes(16, 0)}));
    out.write(t, "sha512", engine(9, 0, 0, 5, 64, {h0(5), abc}));
    // Start and update ask for no output; only the finish seed wants the 48-byte digest. Each seed
    // is a single request, so the three steps are three files.
    out.write(t, "sha384_start", engine(10, 0, 0, 4, 0, {h0(4), abc}));
    out.write(t, "sha384_update", engine(11, 0, 0, 4, 0, {abc}));
    out.write(t, "sha384_finish", engine(12, 0, 0, 4, 48, {abc}));
    out.write(t, "hmac", engine(13, 1, 8, 3, 32, {key_input(9), abc}));
    // The three verifying seeds set the low bit of param1 (9, 9 and 1) and ask for no output,
    // since the value to compare with is itself an input, placed ahead of the message.
    out.write(t, "hmac_verify",
              engine(13, 1, 9, 5, 0, {SeedBytes(64, 0), h0(5), key_input(9), abc}));
    SeedBytes len16 = key_input(16);
    out.write(t, "cmac_verify", engine(13, 1, 9, 7, 0, {len16, SeedBytes(16, 0), key_input(6)}));
    out.write(t, "hmac_start", engine(14, 1, 8, 3, 0, {key_input(9), abc}));
    out.write(t, "hmac_update", engine(15, 0, 0, 3, 0, {abc}));
    out.write(t, "hmac_verify_finish", engine(16, 0, 1, 3, 0, {SeedBytes(64, 0), abc}));
    out.write(t, "random", engine(17, 0, 0, 0, 32, {}));
    SeedBytes init_header = {0, 4, 0, 32, 0, 0, 0, 0};
    out.write(
        t, "drbg_init",
        engine(17, 0, 0, 0x801A, 0,
               {init_header, h0(5), key_input(100), SeedBytes(32, 5), key_input(16), abc, {'p'}}));
    out.write(t, "drbg_generate", engine(17, 0, 32, 0x800C, 32, {SeedBytes(8, 0), h0(5)}));
    out.write(t, "drbg_reseed", engine(17, 0, 0, 0x800E, 0, {SeedBytes(8, 0), h0(5)}));
    out.write(t, "de_cbc_cbc",
              engine(18, 2, 0, 0, 34,
                     {de_header(16, 16, 0x070E, 0, 0, 0x060E, 0, 0), iv16, key_input(6), data32,
                      iv16, key_input(6)}));
    SeedBytes gcm = de_header(16, 16, 0x090E, 32, 0x38, 0x060E, 0, 0);
    // These two lengths must match the inputs around data32 below: 8 bytes of 6 in front and 16
    // bytes of 7 behind.
    put_be16(gcm.data() + 22, 8);
    put_be16(gcm.data() + 24, 16);
    SeedBytes aad_slot = {0, 8, 0, 0, 0, 0, 0, 0}, iv_block(16, 0);
    out.write(t, "de_gcm_cbc",
              engine(18, 2, 0, 0, 34,
                     {gcm, aad_slot, iv_block, key_input(6), SeedBytes(8, 6), data32,
                      SeedBytes(16, 7), iv16, key_input(6)}));
    SeedBytes ccm = de_header(0, 0, 0x070E, 16, 0, 0x060E, 32, 0);
    put_be16(ccm.data() + 20, 16);
    SeedBytes b0(16, 9), ctr0(16, 0);
    // The CCM flags byte: 0x3A has no associated-data bit, 7 in the tag bits for a tag of 2 * 7 +
    // 2 = 16 bytes, and 2 in the low bits for a 3-byte length field. That leaves bytes 1 to 12 for
    // the nonce and 13 to 15 for the length, 32.
    b0[0] = 0x3A;
    b0[13] = 0;
    b0[14] = 0;
    b0[15] = 32;
    // The counter block carries only the length-field size less one, 3 - 1 = 2. Its nonce must
    // repeat the one in b0, and its last three bytes are the counter, starting at 0.
    ctr0[0] = 2;
    for (int i = 1; i <= 12; ++i) ctr0[i] = 9;
    out.write(t, "de_ecb_ccm",
              engine(18, 2, 0, 0, 66, {ccm, key_input(6), data32, b0, ctr0, key_input(6)}));
    out.write(t, "sha3", engine(19, 3, 0, 8, 48, {SeedBytes(4, 0), abc}));
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        bodies(out);
        objects(out);
        derived(out);
        crypto(out);
    });
}

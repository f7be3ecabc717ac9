// The simulated HSM's readings of key data alone (no nodes): template
// values in the host's encodings, values out as text and as the attribute
// list, a few key command bodies, and serialised, masked and parked objects
// with what their readers refuse.
#include <gtest/gtest.h>

#include "attr_codec.h"
#include "key_bodies.h"
#include "key_material.h"
#include "object_codec.h"

namespace hsmsim {
namespace {

// Feeds hand-built bytes to the template, body and object codecs and compares the outcome with
// values written out in the tests. Template reading and unmasking answer with a status code, where
// 0 is success; the body parsers and the other decoders answer true or false. The object tests
// encode a sample object first, then decode it whole, shortened, altered or with a different key.
// No state is shared between tests, so they can run alone and in any order.
Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Id and length are big-endian words in front of the value: entry(3, "ab") is 00 00 00 03, 00 00
// 00 02, 61 62, ten bytes in all.
Bytes entry(uint32_t id, const Bytes &v) {
    Bytes e = be32_bytes(id), len = be32_bytes(static_cast<uint32_t>(v.size()));
    e.insert(e.end(), len.begin(), len.end());
    e.insert(e.end(), v.begin(), v.end());
    return e;
}

TEST(KeyCodec, TemplateValuesInTheHostsEncodings) {
    struct Row {
        const char *what;
        uint32_t id;
        Bytes value;
        // Passed to read_template(): when true, a value of -1 matches anything and the attribute
        // is left out; when false the same value is refused with 0xB0.
        bool any_ok;
        uint32_t status;
        Bytes binary;  // empty: the attribute is left out
    } rows[] = {
        {"class as \"%d\\n\"", attrid::kClass, text("4\n"), false, 0, {4}},
        {"boolean '1' and NUL", attrid::kToken, {'1', 0}, false, 0, {1}},
        {"boolean as one raw byte", attrid::kToken, {0}, false, 0, {0}},
        {"boolean 2", attrid::kToken, text("2\n"), false, 0xB0, {}},
        {"value length", attrid::kValueLen, text("32\n"), false, 0, {0, 0, 0, 32}},
        {"value length as 4 raw bytes", attrid::kValueLen, {0, 0, 1, 0}, false, 0, {0, 0, 1, 0}},
        {"exponent as text", attrid::kPublicExponent, text("65537\n"), false, 0, {1, 0, 1}},
        {"exponent as 4 raw bytes", attrid::kPublicExponent, {0, 1, 0, 1}, false, 0, {1, 0, 1}},
        {"exponent 0", attrid::kPublicExponent, text("0\n"), false, 0xB0, {}},
        {"OBJ_EXT_ATTR1", attrid::kExtAttr1, be64_bytes(3), false, 0, be64_bytes(3)},
        {"OBJ_EXT_ATTR1 of 7 bytes", attrid::kExtAttr1, Bytes(7, 0), false, 0xB0, {}},
        {"\"any\" in a find", attrid::kClass, text("-1\n"), true, 0, {}},
        {"\"any\" elsewhere", attrid::kClass, text("-1\n"), false, 0xB0, {}},
        {"a number with text after it", attrid::kKeyType, text("31x"), false, 0xB0, {}},
        {"a label as given", attrid::kLabel, text("my key"), false, 0, text("my key")},
        {"an unknown id", 0x1234, text("1\n"), false, 0xAF, {}},
        {"OBJ_ATTR_ALL", attrid::kAll, text("1\n"), false, 0xAF, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ParsedTemplate t;
        EXPECT_EQ(read_template({{r.id, r.value}}, r.any_ok, &t), r.status);
        // A refused template has no defined contents to compare, so only its status is checked.
        if (r.status) continue;
        auto it = t.attrs.find(r.id);
        // An empty `binary` demands that the attribute be absent, not stored empty. In the other
        // branch a missing attribute compares as empty bytes, which fails the check without
        // dereferencing end().
        if (r.binary.empty())
            EXPECT_EQ(it, t.attrs.end());
        else
            EXPECT_EQ(it == t.attrs.end() ? Bytes{} : it->second, r.binary);
    }
}

TEST(KeyCodec, VendorSubRecordsAndRepeats) {
    Bytes users = text("users:");
    users.insert(users.end(), {0, 0, 0, 2, 0, 3});
    Bytes sessns = text("sessns:");
    // The sessions record carries a two-byte count, here 2, and then four-byte ids. The users
    // record above has two-byte ids after two zero bytes.
    sessns.insert(sessns.end(), {0, 2, 0, 0, 0x40, 1, 0, 0, 0x40, 2});
    // The two M values differ in width: four bytes after "m_value:" and one byte after
    // "m_value2:". They land in manage_m and use_m.
    Bytes m = text("m_value:");
    m.insert(m.end(), {0, 0, 0, 2});
    Bytes m2 = text("m_value2:");
    m2.push_back(1);
    ParsedTemplate t;
    // Five entries share one attribute id, and the text at the front of the value decides the
    // field. The one without a tag, "640\n", is read as a number into crt_len. Sharing an id is
    // therefore no repeat in itself; setting the same field twice is, as the refused rows show.
    ASSERT_EQ(read_template({{attrid::kVendorDefined, users},
                             {attrid::kVendorDefined, sessns},
                             {attrid::kVendorDefined, m},
                             {attrid::kVendorDefined, m2},
                             {attrid::kVendorDefined, text("640\n")},
                             {attrid::kAccess, {'3', '\n'}}},
                            false, &t),
              0u);
    EXPECT_EQ(*t.users, (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(*t.sessions, (std::vector<uint32_t>{0x4001, 0x4002}));
    EXPECT_EQ(*t.manage_m, 2u);
    EXPECT_EQ(*t.use_m, 1u);
    EXPECT_EQ(*t.crt_len, 640u);
    EXPECT_EQ(*t.owner_count, 3u);

    struct Row {
        const char *what;
        std::vector<TemplateEntry> entries;
    } refused[] = {
        {"a class twice", {{attrid::kClass, text("4\n")}, {attrid::kClass, text("4\n")}}},
        {"users twice", {{attrid::kVendorDefined, users}, {attrid::kVendorDefined, users}}},
        {"sessions counted wrong",
         {{attrid::kVendorDefined, Bytes(sessns.begin(), sessns.end() - 1)}}},
        {"an M value in both forms", {{attrid::kVendorDefined, m}, {attrid::kMValue, text("2\n")}}},
        {"an unknown sub-record", {{attrid::kVendorDefined, text("colour:")}}},
    };
    // Each row gets a fresh ParsedTemplate, so a repeat can only come from the row's own entries.
    // The M value row shows that repeats are found across different ids, and the class row that
    // equal values do not excuse one.
    for (const Row &r : refused) {
        ParsedTemplate p;
        EXPECT_EQ(read_template(r.entries, false, &p), 0xB0u) << r.what;
    }
    std::vector<TemplateEntry> split;
    // The entries take 9 and 10 bytes. With 18 of the 19 bytes given, the second still claims a
    // two-byte value but has one byte left.
    Bytes two = entry(1, {1});
    Bytes more = entry(3, text("ab"));
    two.insert(two.end(), more.begin(), more.end());
    EXPECT_TRUE(split_entries(two.data(), two.size(), &split));
    EXPECT_EQ(split.size(), 2u);
    EXPECT_FALSE(split_entries(two.data(), two.size() - 1, &split)) << "an entry runs past the end";
}

TEST(KeyCodec, ValuesOutAsTextAndAsTheList) {
    // Text comes out without the newline that template values carry on the way in.
    EXPECT_EQ(text_value(attrid::kClass, {4}), text("4"));
    EXPECT_EQ(text_value(attrid::kValueLen, {0, 0, 1, 0}), text("256"));
    EXPECT_EQ(text_value(attrid::kModulusBits, be32_bytes(1087)), text("1087"));
    EXPECT_EQ(text_value(attrid::kVendorDefined, be32_bytes(640)), text("640"));
    EXPECT_EQ(text_value(attrid::kLabel, text("x")), text("x"));
    // The exponent leaves as binary even though a template may give it as text.
    EXPECT_EQ(text_value(attrid::kPublicExponent, {1, 0, 1}), (Bytes{1, 0, 1}));
    Bytes list = attribute_list({{attrid::kLabel, text("ab")}, {attrid::kClass, {4}}});
    // The total of 31 counts the 12-byte header as well as the entries of 9 and 10 bytes. The
    // label is passed first on purpose, to show that the order of the list comes from the ids.
    Bytes want = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 12 + 9 + 10};
    Bytes first = entry(attrid::kClass, {4}), second = entry(attrid::kLabel, text("ab"));
    want.insert(want.end(), first.begin(), first.end());
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(list, want) << "header {0, count, total}, entries in id order";
    // Zero keeps one byte instead of becoming an empty value.
    EXPECT_EQ(minimal_be(0), Bytes{0});
    EXPECT_EQ(minimal_be(0x10001), (Bytes{1, 0, 1}));
}

TEST(KeyCodec, BodiesAccountForEveryByte) {
    Bytes share(32, 0);
    share[19] = 1;
    Bytes list = text("sessns:");
    list.insert(list.end(), {0, 1, 0, 0, 0, 9});
    Bytes users = text("users:");
    users.insert(users.end(), {0, 0, 1, 0, 5});
    Bytes body = share;
    body.insert(body.end(), list.begin(), list.end());
    body.insert(body.end(), users.begin(), users.end());
    ShareBody s;
    std::string why;
    ASSERT_TRUE(parse_share(body, &s, &why)) << why;
    EXPECT_EQ(s.sessions, (std::vector<uint32_t>{9}));
    EXPECT_EQ(s.users, (std::vector<uint16_t>{5}));
    // The session list is 7 tag bytes, a two-byte count and a four-byte id, 13 in all. The user
    // list is 6 tag bytes, a zero, a two-byte count and a two-byte id, 11 in all.
    EXPECT_EQ(body.size(), 32u + 13 + 11);
    body.push_back(0);
    EXPECT_FALSE(parse_share(body, &s, &why)) << "a byte after the list";
    // These are the low count bytes of the two lists, at 40 and 53 in the body.
    for (size_t count_at : {size_t{32 + 8}, size_t{32 + 13 + 8}}) {
        Bytes empty = share;
        empty.insert(empty.end(), list.begin(), list.end());
        empty.insert(empty.end(), users.begin(), users.end());
        empty[count_at] = 0;  // a list present but naming nobody
        // The id has to go along with the count, four bytes for a session or two for a user.
        // Otherwise the leftover bytes would be reason enough to refuse, and the empty list would
        // not be what is tested.
        empty.erase(empty.begin() + static_cast<long>(count_at) + 1,
                    empty.begin() + static_cast<long>(count_at) + (count_at == 40 ? 5 : 3));
        EXPECT_FALSE(parse_share(empty, &s, &why)) << "an empty list at " << count_at;
    }

    Bytes sign(40, 0);
    // Byte 23 is the low byte of the message length and matches the three bytes appended after the
    // 40-byte head.
    sign[23] = 3;
    sign.insert(sign.end(), {1, 2, 3});
    SignBody sb;
    EXPECT_TRUE(parse_sign(sign, false, &sb, &why)) << why;
    sign[23] = 4;
    EXPECT_FALSE(parse_sign(sign, false, &sb, &why)) << "a length past the message";

    Bytes attr(40, 0);
    attr[18] = 0x04 | 0x10 | 0x80;
    AttrReadBody ab;
    EXPECT_TRUE(parse_attr_read(attr, true, &ab, &why)) << why;
    // 0x24 keeps the required 0x04, so the added 0x20 alone is the cause of the refusal. The next
    // case does the reverse: 0x10 is a known bit, but 0x04 is gone.
    attr[18] = 0x24;
    EXPECT_FALSE(parse_attr_read(attr, true, &ab, &why)) << "an option bit not defined";
    attr[18] = 0x10;
    EXPECT_FALSE(parse_attr_read(attr, true, &ab, &why)) << "0x04 missing";

    Bytes gen(24, 0);
    gen[18] = 4;
    gen[19] = 3;  // a hash type without generate and wrap
    // An empty template is still a 12-byte header with count 0 and a total of 12, its own size.
    Bytes header = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12};
    gen.insert(gen.end(), header.begin(), header.end());
    GenerateBody g;
    EXPECT_FALSE(parse_generate(gen, false, &g, &why));
    // Clearing this one byte makes the same body pass, which ties the refusal above to the hash
    // type.
    gen[19] = 0;
    EXPECT_TRUE(parse_generate(gen, false, &g, &why)) << why;
    // Offset 31 is 24 bytes of head plus 7, the low byte of the header's count.
    gen[31] = 1;  // the header counts an entry the template lacks
    EXPECT_FALSE(parse_generate(gen, false, &g, &why));
}

// manage_m and use_m differ, so a codec that swaps them fails the manage_m check. No kKcv
// attribute is set here; the parking test adds one itself.
KeyObject sample_object() {
    KeyObject o;
    o.number = 96;
    o.owner_node = 3;
    o.token = true;
    o.key_class = kClassSecret;
    o.key_type = kTypeAes;
    o.owner = 2;
    o.users = {3, 4};
    o.sessions = {0x4001};
    o.manage_m = 2;
    o.use_m = 1;
    o.value = SecretBytes(32, 0x5A);
    o.attrs = {{attrid::kClass, {4}}, {attrid::kLabel, text("k")}};
    return o;
}

TEST(KeyCodec, SerialisedObjectsRoundTripAndRefuseTheirPrefixes) {
    PKey pair = generate_ec(415);
    ASSERT_TRUE(pair);
    KeyObject priv = sample_object();
    priv.key_class = kClassPrivate;
    priv.key_type = kTypeEc;
    // A private key lives in pkey, so the byte value copied from the secret sample is emptied.
    priv.value.clear();
    priv.pkey = pair;
    for (const KeyObject &o : {sample_object(), priv}) {
        SecretBytes s = encode_object(o);
        KeyObject back;
        ASSERT_TRUE(decode_object(s.data(), s.size(), &back));
        EXPECT_EQ(back.number, o.number);
        EXPECT_EQ(back.owner_node, o.owner_node);
        EXPECT_EQ(back.users, o.users);
        EXPECT_EQ(back.sessions, o.sessions);
        EXPECT_EQ(back.manage_m, 2);
        EXPECT_EQ(back.value, o.value);
        EXPECT_EQ(back.attrs, o.attrs);
        // Key handles cannot be compared directly, since decoding builds a new key; the exported
        // public parts stand for them.
        EXPECT_EQ(export_public(back.pkey, kTypeEc), export_public(o.pkey, kTypeEc));
        // Every proper prefix, the empty one included, must be refused, so no field may be read
        // without checking what is left.
        for (size_t cut = 0; cut < s.size(); ++cut)
            ASSERT_FALSE(decode_object(s.data(), cut, &back)) << "cut at " << cut;
        // 15 bytes is the most that rounding up to a 16-byte block can add. Such a tail is
        // accepted only while it is all zero, as the next check shows.
        s.resize(s.size() + 15, 0);
        EXPECT_TRUE(decode_object(s.data(), s.size(), &back)) << "zero padding";
        s.back() = 1;
        EXPECT_FALSE(decode_object(s.data(), s.size(), &back)) << "padding not zero";
    }
}

TEST(KeyCodec, MaskedObjectsOpenOnlyUnderTheirKey) {
    SecretBytes key(32, 0x11), other(32, 0x22);
    AttrBytes masked;
    ASSERT_TRUE(mask_object(key, sample_object(), true, &masked));
    // Eight bytes stand outside the 16-byte blocks; the rest must be whole blocks.
    EXPECT_EQ((masked.size() - 8) % 16, 0u);
    EXPECT_EQ(Bytes(masked.begin(), masked.begin() + 6), (Bytes{'A', 'W', 'M', 'O', 1, 1}));
    KeyObject back;
    bool users = false;
    ASSERT_EQ(unmask_object(key, masked, &back, &users), 0u);
    EXPECT_TRUE(users);
    EXPECT_EQ(back.value, sample_object().value);
    EXPECT_EQ(unmask_object(other, masked, &back, &users), 0x12Cu) << "another cluster's key";
    // The offsets touch the first eight bytes, the start of what follows, the middle and the very
    // end. The status may differ with the place, so the check asks only for non-zero.
    for (size_t at : {size_t{5}, size_t{10}, masked.size() / 2, masked.size() - 1}) {
        AttrBytes changed = masked;
        changed[at] ^= 0x01;
        EXPECT_NE(unmask_object(key, changed, &back, &users), 0u) << "byte " << at;
    }
    // Dropping 16 bytes keeps the block count whole, so the size passes and the failure is the
    // same 0x12C as with a wrong key. Dropping 4 breaks the block size and gives 0x81 instead.
    AttrBytes shorter(masked.begin(), masked.end() - 16);
    EXPECT_EQ(unmask_object(key, shorter, &back, &users), 0x12Cu) << "a block short";
    AttrBytes odd(masked.begin(), masked.end() - 4);
    EXPECT_EQ(unmask_object(key, odd, &back, &users), 0x81u);
}

TEST(KeyCodec, ParkedObjectsCarryTheirAuthData) {
    KeyObject parking = sample_object();
    // The parking key's check value is copied into the auth data, where parking_kcv is compared
    // with it below.
    parking.attrs[attrid::kKcv] = {9, 8, 7};
    AttrBytes parked;
    ASSERT_TRUE(park_object(sample_object(), parking, "cu2", &parked));
    ParkedAuth auth;
    ASSERT_TRUE(read_parked(parked, &auth));
    EXPECT_EQ(auth.parking_kcv, (Bytes{9, 8, 7}));
    EXPECT_EQ(auth.nonce.size(), 12u);
    KeyObject back;
    EXPECT_TRUE(unpark_object(parked, auth, parking.value, &back));
    EXPECT_EQ(back.attrs, sample_object().attrs);
    EXPECT_FALSE(unpark_object(parked, auth, SecretBytes(32, 1), &back)) << "another key";
    AttrBytes changed = parked;
    changed[20] ^= 1;  // inside the auth data, which the tag covers
    ParkedAuth auth2;
    // read_parked() only takes the auth data apart and still succeeds on the altered bytes. The
    // change is caught by unpark_object(), so auth data that reads well proves nothing until the
    // object has been opened.
    ASSERT_TRUE(read_parked(changed, &auth2));
    EXPECT_FALSE(unpark_object(changed, auth2, parking.value, &back));
    for (size_t cut : {size_t{0}, size_t{7}, size_t{40}})
        EXPECT_FALSE(read_parked(AttrBytes(parked.begin(), parked.begin() + long(cut)), &auth2))
            << cut;
}

}  // namespace
}  // namespace hsmsim

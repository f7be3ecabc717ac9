// Key creation in the direct build, through a capturing hook: the bytes of
// the generate, pair, create-object and PBE requests, the checks of the
// record forms, the token flags a request carries, and the helpers.
#include "keygen_test_util.h"
#include "msg_codec.h"
#include "token_flags.h"
#include "zym2_derive.h"

namespace {

using namespace cases;
using namespace keycases;
using namespace keygentest;

// Captures the requests that key-creating calls send and compares them piece by piece with
// expected layouts. The calls come in two forms: those that take a ready template, and those that
// take a KeyGenArgs record and build the template from its attributes. keygen_cases() pairs calls
// with their expected messages, while the refusal table requires that nothing was sent at all. The
// token tests swap in a serialising hook and read g_serveridx, since the token flags are shared
// state that one call could leave behind for the next. The helper tests need no hook.
constexpr StatusCode kKeygenRequestsBadInput = 0x4000021c;
constexpr StatusCode kKeygenRequestsPartial = 0x30000081;

class KeygenRequests : public HookTest {};

// The call lambdas capture nothing, so the handles, lengths and buffers they use have to be
// static. That also keeps them alive after this function returns, when the test runs the calls.
// The local references only serve to build the expected messages.
std::vector<KeyCase> keygen_cases() {
    static uint64_t h1, h2;
    static uint8_t attrs[100], wrapped[2000], attestation[952];
    static uint32_t attrs_len, wrapped_len, offset;
    static const Bytes wrapping_key = pattern(294, 0x30);
    // Zero bytes pad the public template to exactly 65530 bytes, a length chosen by the case that
    // needs the size plus 12 to pass 16 bits.
    static const Bytes big_public =
        concat({public_template(), Bytes(65530 - public_template().size(), 0)});
    static const Bytes modulus = pattern(256, 0xC0);
    const Bytes &st = secret_template(), &pt = public_template(), &vt = private_template();
    // The block that precedes a wrapping key in a request: the wrapping mechanism 4180 and the
    // key's length 294, both big-endian.
    const Bytes block = Layout(8).be32(0, 4180).be32(4, 294);
    std::vector<KeyCase> v;
    // AES of 24 bytes: mechanism 4224 at 20-23, 00 00 04 00 at 16-19.
    v.push_back({"AES-24 from a caller's template",
                 [](void *) {
                     // Key type 31 with size 24 is turned into mechanism 4224. The size does not
                     // appear in the expected body, and 24 in the output list is the room for the
                     // reply, not the key size.
                     return Zym2GenerateSymmetricKeyPkcs(kSession, 31, 24, secret_template().data(),
                                                         size_of(secret_template()), 2, &h1,
                                                         nullptr, nullptr, nullptr, nullptr);
                 },
                 mgmt(23, kMasked,
                      {generate_body(0, 0x400, 4224), template_header(2, size_of(st)), st}, {24})});
    v.push_back(
        {"other flag bits go to the HSM",
         [](void *) {
             // Flag 0x40 reaches word 0 unchanged. The hash type 3 in the last argument does not:
             // without wrapping, the word at 16 stays 0x400 instead of becoming 0x403.
             return Zym2GenerateKeyWithTemplateCommon(kSession, 848, secret_template().data(),
                                                      size_of(secret_template()), 2, &h1, nullptr,
                                                      nullptr, nullptr, nullptr, 0x40, 0, 0,
                                                      nullptr, nullptr, nullptr, nullptr, 3);
         },
         mgmt(23, kMasked, {generate_body(0x40, 0x400, 848), template_header(2, size_of(st)), st},
              {24})});
    // With an attribute buffer word 0 is 1 whatever the flags.
    v.push_back(
        {"attribute buffer and attestation",
         [](void *) {
             // attrs_len is room on entry, so each case that uses it sets it again. Its 100 bytes
             // appear in the output list between the reply and the attestation. No attestation
             // length is passed, yet the request reserves 952 bytes for it.
             attrs_len = sizeof attrs;
             return Zym2GenerateKeyWithTemplateCommon(kSession, 272, secret_template().data(),
                                                      size_of(secret_template()), 2, &h1, attrs,
                                                      &attrs_len, attestation, nullptr, 0x40, 0, 0,
                                                      nullptr, nullptr, nullptr, nullptr, 0);
         },
         mgmt(23, kMasked, {generate_body(1, 0x400, 272), template_header(2, size_of(st)), st},
              {24, 100, 952})});
    // Generate and wrap: the flags themselves in word 0, the hash type at 19,
    // then the 8-byte block and the wrapping key.
    v.push_back({"generate and wrap",
                 [](void *) {
                     // The output list has the reply and the 2000 bytes of the wrapped buffer but
                     // no entry for the 100 attribute bytes, because with wrapping the attributes
                     // come back in the same buffer as the key. Hash type 3 makes the word at 16
                     // become 0x403.
                     attrs_len = sizeof attrs;
                     wrapped_len = sizeof wrapped;
                     return Zym2GenerateKeyWithTemplateCommon(
                         kSession, 4224, secret_template().data(), size_of(secret_template()), 2,
                         &h1, attrs, &attrs_len, nullptr, nullptr, 9, 4180, 294,
                         wrapping_key.data(), wrapped, &wrapped_len, &offset, 3);
                 },
                 mgmt(23, kMasked,
                      {generate_body(9, 0x403, 4224), template_header(2, size_of(st)), st, block,
                       wrapping_key},
                      {24, 2000})});
    v.push_back({"RSA pair from caller's templates",
                 [](void *) {
                     // Key type 0 selects mechanism 10. The modulus size and exponent do not show
                     // up in the expected message, which carries only the body, then a header and
                     // a template for each of the two keys. A pair has a body of 28 bytes, a reply
                     // of 984 and a timeout of 1080 seconds.
                     return Zym2GenerateKeyPairPkcs(
                         kSession, 0, 2048, 65537, public_template().data(),
                         size_of(public_template()), 2, private_template().data(),
                         size_of(private_template()), 2, &h1, &h2, nullptr, nullptr, nullptr,
                         nullptr);
                 },
                 timed(mgmt(25, kMasked,
                            {generate_body(0, 0x400, 10, 28), template_header(2, size_of(pt)), pt,
                             template_header(2, size_of(vt)), vt},
                            {984}),
                       1080)});
    // Bytes 24-25 carry the upper 16 bits of (template length + 12).
    v.push_back(
        {"pair with a template of 65530 bytes",
         [](void *) {
             // 65530 + 12 = 65542, which is 0x10006, so the upper 16 bits are 1. That 1 is what
             // the expected body holds at bytes 24 and 25; with a short template the same bytes
             // are 0.
             return Zym2GenerateKeyPairWithTemplateCommon(
                 kSession, 4160, big_public.data(), size_of(big_public), 2,
                 private_template().data(), size_of(private_template()), 2, &h1, &h2, nullptr,
                 nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
         },
         timed(mgmt(25, kMasked,
                    {Layout(28).be32(12, kMasked).be32(16, 0x400).be32(20, 4160).be16(24, 1),
                     template_header(2, 65530), big_public, template_header(2, size_of(vt)), vt},
                    {984}),
               1080)});
    v.push_back({"pair generate and wrap",
                 [](void *) {
                     // The wrapping block and key follow the private template, and hash type 5
                     // gives 0x405. The wrapped buffer's 2000 bytes come before the 952 for the
                     // attestation in the output list, an order the reply has to share.
                     wrapped_len = sizeof wrapped;
                     return Zym2GenerateKeyPairWithTemplateCommon(
                         kSession, 10, public_template().data(), size_of(public_template()), 2,
                         private_template().data(), size_of(private_template()), 2, &h1, &h2,
                         nullptr, nullptr, attestation, nullptr, 8, 4180, 294, wrapping_key.data(),
                         wrapped, &wrapped_len, &offset, 5);
                 },
                 timed(mgmt(25, kMasked,
                            {generate_body(8, 0x405, 10, 28), template_header(2, size_of(pt)), pt,
                             template_header(2, size_of(vt)), vt, block, wrapping_key},
                            {984, 2000, 952}),
                       1080)});
    v.push_back({"create object with value and attribute buffer",
                 [](void *) {
                     // Word 0 becomes 1 because an attribute buffer is given. After the template
                     // come a 4-byte length and then the 256 bytes of the value.
                     attrs_len = sizeof attrs;
                     return Zym2CreateObjectWithTemplateCommon(
                         kSession, modulus.data(), 256, size_of(public_template()),
                         public_template().data(), 2, &h1, attrs, &attrs_len, nullptr);
                 },
                 mgmt(15, kMasked,
                      {Layout(20).be32(0, 1).be32(12, kMasked).be32(16, 0x400),
                       template_header(2, size_of(pt)), pt, Layout(4).be32(0, 256), modulus},
                      {24, 100})});
    v.push_back({"create object without value",
                 [](void *) {
                     // A length of 256 is passed with a null value. The expected length word is 0
                     // and no value follows, so the pointer decides and the length alone is
                     // ignored.
                     return Zym2CreateObjectWithTemplateCommon(
                         kSession, nullptr, 256, size_of(public_template()),
                         public_template().data(), 2, &h1, nullptr, nullptr, nullptr);
                 },
                 mgmt(15, kMasked,
                      {Layout(20).be32(12, kMasked).be32(16, 0x400),
                       template_header(2, size_of(pt)), pt, Layout(4)},
                      {24})});
    return v;
}

TEST_F(KeygenRequests, EachRequestCarriesItsLayout) {
    for (const KeyCase &c : keygen_cases()) {
        SCOPED_TRACE(c.name);
        // Cleared before each call so that the size check proves one message per call. That check
        // is an ASSERT because the next line reads the first element.
        sent().clear();
        EXPECT_EQ(c.call(nullptr), 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], c.expected);
    }
}

TEST_F(KeygenRequests, SecretKeyRecord) {
    KeyGenArgs a = secret_record(KEY_TYPE_AES, 24);
    // reply_word puts a 4-byte status in front, so a handle at 12 in this layout lies at 16 in the
    // whole payload of 24 bytes.
    answer(reply_word(0, Layout(20).be64(12, 0x1800002A)));
    EXPECT_EQ(ZymGenerateKey(&a), 0u);
    EXPECT_EQ(a.new_handle, 0x1800002Au);
    // The record is also an output: the mechanism derived from the key type, the handle and the
    // request id are written back to it.
    EXPECT_EQ(a.mechanism, 4224u);
    EXPECT_EQ(a.template_bytes, nullptr) << "freed by the record form";
    EXPECT_EQ(a.request_id, static_cast<int32_t>(log().ids.back()));
    ASSERT_EQ(sent().size(), 1u);
    const Captured &c = sent()[0];
    EXPECT_EQ(c.inputs[0], generate_body(0, 0x400, 4224));
    // Numbers travel in a template as decimal text with a newline, such as 24 as \"24\\n\", while
    // a label travels as its bare bytes.
    std::map<uint32_t, Bytes> e = entries_of(c.inputs[2]);
    EXPECT_EQ(e[OBJ_ATTR_CLASS], text("4\n"));
    EXPECT_EQ(e[OBJ_ATTR_KEY_TYPE], text("31\n"));
    EXPECT_EQ(e[OBJ_ATTR_VALUE_LEN], text("24\n"));
    EXPECT_EQ(e[OBJ_ATTR_TOKEN], text("1\n"));
    EXPECT_EQ(e[OBJ_ATTR_LABEL], text("k"));
    // The header in front of the template holds at byte 8 the template's length plus 12, the same
    // sum that the pair case with 65530 bytes splits over two fields.
    EXPECT_EQ(get_be32(c.inputs[1].data() + 8), c.inputs[2].size() + 12);
}

TEST_F(KeygenRequests, RecordFormsRefuseBeforeBuilding) {
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        StatusCode expected;
        const char *printed = nullptr;
    };
    // Long enough to back the largest lengths the rows name, 8193 for a wrapping key and 8100 for
    // a password. Statics are used so that lambdas without captures can reach them.
    static const uint8_t key[8200] = {};
    static uint8_t wrapped[64];
    static uint32_t wrapped_len = 64, offset;
    static const std::string label129(129, 'l');
    // Each row starts from a record or argument list and changes what the row's name says, so the
    // expected code can be tied to that change. The codes differ between entry points for a
    // similar error: a missing record gives 0x4000021c from ZymGenerateKey and 129 from
    // ZymCreateObject, and a label of 129 bytes gives 0x4000021c for a pair but 0x4000020f for a
    // PBE key.
    const Row rows[] = {
        {"DES",
         [] {
             // Size 8 is valid for DES in is_valid_symmetric_key_type_size, so it is the key type
             // that this call refuses, not the size.
             KeyGenArgs a = secret_record(KEY_TYPE_DES, 8);
             return ZymGenerateKey(&a);
         },
         kKeygenRequestsBadInput, "ZymGenerateKeyCommon"},
        {"AES of 20 bytes",
         [] {
             KeyGenArgs a = secret_record(KEY_TYPE_AES, 20);
             return ZymGenerateKey(&a);
         },
         kKeygenRequestsBadInput, "\n Error passed key size 20 invalid for key type 31\n"},
        {"3DES of 16 bytes",
         [] {
             KeyGenArgs a = secret_record(KEY_TYPE_DES3, 16);
             return ZymGenerateKey(&a);
         },
         kKeygenRequestsBadInput},
        {"RSA key type for a secret key",
         [] {
             KeyGenArgs a = secret_record(KEY_TYPE_RSA, 16);
             return ZymGenerateKey(&a);
         },
         kKeygenRequestsBadInput},
        {"use-key M value 9",
         [] {
             KeyGenArgs a = secret_record(KEY_TYPE_AES, 16);
             a.attrs.use_key_m_value = 9;
             return ZymGenerateKey(&a);
         },
         kKeygenRequestsBadInput},
        {"no record", [] { return ZymGenerateKey(nullptr); }, kKeygenRequestsBadInput},
        {"RSA of 1000 bits",
         [] {
             KeyGenArgs a = pair_record(1000, 65537);
             return ZymGenerateKeyPair(&a);
         },
         0x4000021d},
        {"RSA of 2200 bits",
         [] {
             KeyGenArgs a = pair_record(2200, 65537);
             return ZymGenerateKeyPair(&a);
         },
         0x4000021d},
        {"exponent 65536",
         [] {
             // The record form answers an even exponent with 0x4000021c. The Pkcs form further
             // down answers its even exponent, 3 * 1024 = 3072, with 0x4000021d.
             KeyGenArgs a = pair_record(2048, 65536);
             return ZymGenerateKeyPair(&a);
         },
         kKeygenRequestsBadInput},
        {"RSA private key without manage-key M value",
         [] {
             KeyGenArgs a = pair_record(2048, 65537);
             a.private_attrs.manage_m_value = 0;
             return ZymGenerateKeyPair(&a);
         },
         kKeygenRequestsBadInput},
        {"token 2",
         [] {
             KeyGenArgs a = pair_record(2048, 65537);
             a.attrs.token = 2;
             return ZymGenerateKeyPair(&a);
         },
         kKeygenRequestsBadInput},
        {"pair of key type 16",
         [] {
             KeyGenArgs a = pair_record(2048, 65537);
             // Both attribute sets get the type, so they agree with each other and the refusal is
             // about the type. 16 is a type that the symmetric size check knows.
             a.attrs.key_type = a.private_attrs.key_type = 16;
             return ZymGenerateKeyPair(&a);
         },
         kKeygenRequestsBadInput},
        {"pair label PUBLIC",
         [] {
             KeyGenArgs a = pair_record(2048, 65537);
             // This label is refused with a code of its own, and so is the lower-case private in
             // the PBE row. The refusal depends on the text, as both are far below 129 bytes.
             a.private_attrs.label = "PUBLIC";
             a.private_attrs.label_len = 6;
             return ZymGenerateKeyPair(&a);
         },
         0x40000231},
        {"pair label of 129 bytes",
         [] {
             KeyGenArgs a = pair_record(2048, 65537);
             a.attrs.label = label129.c_str();
             a.attrs.label_len = 129;
             return ZymGenerateKeyPair(&a);
         },
         kKeygenRequestsBadInput},
        {"PBE label of 129 bytes",
         [] {
             KeyGenArgs a = pbe_record(label129.c_str());
             return ZymGeneratePBEKey(&a);
         },
         0x4000020f},
        {"PBE label private",
         [] {
             KeyGenArgs a = pbe_record("private");
             return ZymGeneratePBEKey(&a);
         },
         0x40000231},
        {"PBE without label",
         [] {
             KeyGenArgs a = pbe_record(nullptr);
             return ZymGeneratePBEKey(&a);
         },
         kKeygenRequestsBadInput},
        {"PBE of 10001 iterations",
         [] {
             KeyGenArgs a = pbe_record("p");
             a.pbe.iterations = 10001;
             return ZymGeneratePBEKey(&a);
         },
         kKeygenRequestsBadInput},
        {"PBE above 8192 input bytes",
         [] {
             KeyGenArgs a = pbe_record("p");
             a.pbe.password = key;
             // 8100 alone is below 8192. The row passes the limit only because the password is
             // counted together with the other input of the request.
             a.pbe.password_len = 8100;
             return ZymGeneratePBEKey(&a);
         },
         0x40000232},
        {"create object without record", [] { return ZymCreateObject(nullptr); }, 129},
        {"create object label of 129 bytes",
         [] {
             KeyGenArgs a{};
             a.attrs.label = label129.c_str();
             a.attrs.label_len = 129;
             return ZymCreateObject(&a);
         },
         0x4000020f},
        {"create RSA key with exponent 0",
         [] {
             // The record is zeroed, so setting the key type alone leaves the exponent at 0, which
             // is what the row needs.
             KeyGenArgs a{};
             a.attrs.key_type = KEY_TYPE_RSA;
             return ZymCreateObject(&a);
         },
         kKeygenRequestsBadInput},
        {"wrap without wrapping key",
         [] {
             // The three wrapped-key outputs are set, so the missing wrapping key is the one thing
             // left to refuse. The row for a missing wrapped-key buffer does the reverse: it gives
             // the key and leaves the outputs null.
             KeyGenArgs a = secret_record(KEY_TYPE_AES, 32);
             a.wrap.wrapped_key = wrapped;
             a.wrap.wrapped_key_len = &wrapped_len;
             a.wrap.wrapped_key_offset = &offset;
             return ZymAtomicGenAndWrapSymKey(&a);
         },
         kKeygenRequestsBadInput},
        {"wrapping key of 8193 bytes",
         [] {
             KeyGenArgs a = secret_record(KEY_TYPE_AES, 32);
             a.wrap.wrapping_key = key;
             a.wrap.wrapping_key_len = 8193;
             a.wrap.wrapped_key = wrapped;
             a.wrap.wrapped_key_len = &wrapped_len;
             a.wrap.wrapped_key_offset = &offset;
             return ZymAtomicGenAndWrapSymKey(&a);
         },
         kKeygenRequestsBadInput},
        {"wrap without wrapped-key buffer",
         [] {
             KeyGenArgs a = pair_record(2048, 65537);
             a.wrap.wrapping_key = key;
             a.wrap.wrapping_key_len = 294;
             return ZymAtomicGenAndWrapASymKey(&a);
         },
         kKeygenRequestsBadInput},
        {"symmetric Pkcs of RC4 256 bytes",
         [] {
             // is_valid_symmetric_key_type_size accepts type 18 with 256 bytes, and type 19 with 8
             // bytes as in the next row. This call refuses both, so passing that check is not
             // enough here.
             uint64_t h;
             return Zym2GenerateSymmetricKeyPkcs(kSession, 18, 256, key, 8, 1, &h, nullptr, nullptr,
                                                 nullptr, nullptr);
         },
         kKeygenRequestsBadInput},
        {"symmetric Pkcs of DES",
         [] {
             uint64_t h;
             return Zym2GenerateSymmetricKeyPkcs(kSession, 19, 8, key, 8, 1, &h, nullptr, nullptr,
                                                 nullptr, nullptr);
         },
         kKeygenRequestsBadInput},
        {"template without key type",
         [] {
             uint64_t h;
             // Holds only a class, so the lookup of the key type finds nothing. The call needs
             // that entry because it gets no key type as an argument.
             static const Bytes t = entry(OBJ_ATTR_CLASS, "4\n");
             return Zym2GenerateSymmetricKeyTemplate(kSession, t.data(), size_of(t), &h, nullptr);
         },
         kKeygenRequestsBadInput,
         "\n\tError: Key type attribute (OBJ_ATTR_KEY_TYPE) is not passed in Template"},
        {"pair Pkcs of even exponent",
         [] {
             uint64_t h1, h2;
             return Zym2GenerateKeyPairPkcs(kSession, 0, 2048, 3 * 1024, key, 8, 1, key, 8, 1, &h1,
                                            &h2, nullptr, nullptr, nullptr, nullptr);
         },
         0x4000021d},
        {"pair template with a private class",
         [] {
             uint64_t h1, h2;
             // The private template stands in both places. The public one is checked first, so the
             // message names class 3 in the public template.
             return Zym2GenerateKeyPairTemplate(
                 kSession, private_template().data(), size_of(private_template()),
                 private_template().data(), size_of(private_template()), &h1, &h2, nullptr);
         },
         kKeygenRequestsBadInput,
         "\n\tError: Invalid OBJ_ATTR_CLASS attribute 3 passed in Public Key Template\n"},
        {"pair template without private class",
         [] {
             uint64_t h1, h2;
             // Holds a key type but no class, while the public template is complete, so the check
             // gets past the public side and stops at the private one.
             static const Bytes t = entry(OBJ_ATTR_KEY_TYPE, "0\n");
             return Zym2GenerateKeyPairTemplate(kSession, public_template().data(),
                                                size_of(public_template()), t.data(), size_of(t),
                                                &h1, &h2, nullptr);
         },
         kKeygenRequestsBadInput,
         "\n\tError: Key class attribute (OBJ_ATTR_CLASS) is not passed in Private Key Template"},
        {"generate without handle out",
         [] {
             return Zym2GenerateKeyWithTemplateCommon(kSession, 4224, key, 8, 1, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, 0, 0, 0, nullptr,
                                                      nullptr, nullptr, nullptr, 0);
         },
         kKeygenRequestsBadInput},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        // Output is captured for each row, since a refusal may print. Rows without an expected
        // text leave printed null and are not compared; the others need only contain their text.
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.call(), r.expected);
        std::string out = captured_stdout();
        if (r.printed) EXPECT_NE(out.find(r.printed), std::string::npos) << out;
        // An empty list is the real proof of a refusal before sending. The code alone could also
        // have come from a reply.
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(KeygenRequests, RsaPairRecordOf2048Bits) {
    KeyGenArgs a = pair_record(2048, 65537);
    a.attrs.label = "pub";
    a.attrs.label_len = 3;
    // The handles lie at 12 and 20 of a layout of 980 bytes. With the 4-byte status in front that
    // makes the 984 bytes a pair request reserves for its reply.
    answer(reply_word(0, Layout(980).be64(12, 0x11).be64(20, 0x12)));
    EXPECT_EQ(ZymGenerateKeyPair(&a), 0u);
    EXPECT_EQ(a.new_handle, 0x11u);
    EXPECT_EQ(a.private_handle, 0x12u);
    ASSERT_EQ(sent().size(), 1u);
    const Captured &c = sent()[0];
    EXPECT_EQ(c.timeout_s, 1080u);
    EXPECT_EQ(get_be32(c.inputs[0].data() + 20), 10u);
    // The inputs are the body, then a header and a template for the public key, then the same for
    // the private key, so the templates stand at 2 and 4.
    std::map<uint32_t, Bytes> pub = entries_of(c.inputs[2]), priv = entries_of(c.inputs[4]);
    EXPECT_EQ(pub[OBJ_ATTR_CLASS], text("2\n"));
    EXPECT_EQ(pub[OBJ_ATTR_MODULUS_BITS], text("2048\n"));
    EXPECT_EQ(pub[OBJ_ATTR_PUBLIC_EXPONENT], text("65537\n"));
    EXPECT_EQ(pub[OBJ_ATTR_LABEL], text("pub"));
    // The record names no class. It is derived from which set is written, 2 for attrs and 3 for
    // private_attrs.
    EXPECT_EQ(priv[OBJ_ATTR_CLASS], text("3\n"));
    EXPECT_EQ(a.template_bytes, nullptr);
    EXPECT_EQ(a.private_template_bytes, nullptr);
}

TEST_F(KeygenRequests, PbeRecord) {
    struct Row {
        uint32_t mechanism;
        uint32_t mode;
    };
    // Mechanism 0 selects 0x8203. Both 1 and 7 select 0x820D, which shows that the choice does not
    // depend on 1 alone.
    for (Row r : {Row{0, 0x8203}, Row{1, 0x820D}, Row{7, 0x820D}}) {
        sent().clear();
        KeyGenArgs a = pbe_record("pbe");
        a.mechanism = r.mechanism;
        EXPECT_EQ(ZymGeneratePBEKey(&a), 0u);
        ASSERT_EQ(sent().size(), 1u);
        const Captured &c = sent()[0];
        EXPECT_EQ(c.inputs[0], Bytes(Layout(24).be32(12, kMasked).be32(20, r.mode)));
        // Eight inputs: the body, the salt's length and bytes, the password's length and bytes,
        // the iteration count, and two more that end with the template. The size is asserted
        // before the fixed positions are read.
        ASSERT_EQ(c.inputs.size(), 8u);
        EXPECT_EQ(c.inputs[1], Bytes(Layout(4).be32(0, 5)));
        EXPECT_EQ(c.inputs[2], text("salty"));
        EXPECT_EQ(c.inputs[3], Bytes(Layout(4).be32(0, 6)));
        EXPECT_EQ(c.inputs[4], text("secret"));
        EXPECT_EQ(c.inputs[5], Bytes(Layout(4).be32(0, 10000)));
        std::map<uint32_t, Bytes> e = entries_of(c.inputs[7]);
        EXPECT_EQ(e[OBJ_ATTR_KEY_TYPE], text("21\n"));
        EXPECT_EQ(e[OBJ_ATTR_CLASS], text("4\n"));
        EXPECT_EQ(c.outputs, (std::vector<uint32_t>{24}));
    }
    // Salt and password travel only when given; their lengths always.
    sent().clear();
    KeyGenArgs a = pbe_record("pbe");
    a.pbe.salt = nullptr;
    // Two ways of leaving an input out: the salt by a null pointer with its length kept, the
    // password by length 0 with its pointer kept. Either drops one input, so 8 become 6.
    a.pbe.password_len = 0;
    uint8_t attestation[400];
    a.attestation = attestation;
    a.attestation_len = 400;
    EXPECT_EQ(ZymGeneratePBEKey(&a), 0u);
    EXPECT_EQ(sent()[0].inputs.size(), 6u);
    // The second output takes the caller's attestation_len of 400, not a fixed size.
    EXPECT_EQ(sent()[0].outputs, (std::vector<uint32_t>{24, 400}));
    // The call replaces the session in the record with its masked form, so a record used again
    // does not hold the plain handle any more.
    EXPECT_EQ(a.session, kMasked);
}

TEST_F(KeygenRequests, PbeHandleIsWrittenWhateverTheAnswer) {
    KeyGenArgs a = pbe_record("pbe");
    // Starts at 7 so that an untouched handle could be told from a written one. With status 0x81
    // the handle still becomes 0x99, unlike the other key-creating calls, which leave it alone on
    // such a failure. A caller has to look at the result code before using it.
    a.new_handle = 7;
    answer(reply_word(0x81, Layout(20).be64(12, 0x99)));
    EXPECT_EQ(ZymGeneratePBEKey(&a), 0x81u);
    EXPECT_EQ(a.new_handle, 0x99u);
    // Here the payload is given whole, status word included, so the handle is at 16. With
    // reply_word the same field is at 12.
    answer(Answer{0, kKeygenRequestsPartial, Layout(24).be64(16, 0x9A)});
    EXPECT_EQ(ZymGeneratePBEKey(&a), kKeygenRequestsPartial);
    EXPECT_EQ(a.new_handle, 0x9Au);
}

TEST_F(KeygenRequests, AtomicGenerateAndWrapSetsFlag8) {
    static const Bytes key = pattern(294, 0x30);
    uint8_t wrapped[600];
    uint32_t wrapped_len = sizeof wrapped, offset = 0;
    KeyGenArgs a = secret_record(KEY_TYPE_AES, 32);
    a.wrap.wrapping_key = key.data();
    a.wrap.wrapping_key_len = 294;
    a.wrap.wrapped_key = wrapped;
    a.wrap.wrapped_key_len = &wrapped_len;
    a.wrap.wrapped_key_offset = &offset;
    a.wrap_hash_type = 3;
    Bytes reply = Layout(20).be64(12, 0x33);
    // The part after the reply: length 40 in the first word, 4 more bytes, then the key at 8. No
    // attribute buffer is given, so nothing precedes it, and the call returns 40 as length and 8
    // as offset.
    Bytes wrapped_part = Layout(8 + 40).be32(0, 40).put(8, pattern(40, 0x77));
    Answer with = reply_word(0, reply);
    with.payload.insert(with.payload.end(), wrapped_part.begin(), wrapped_part.end());
    answer(with);
    EXPECT_EQ(ZymAtomicGenAndWrapSymKey(&a), 0u);
    // The record form fills in the flag, the mode and the wrapping mechanism 4180 itself. The
    // caller sets only the keys, the buffers and the hash type, and that type 3 shows in the body
    // as 0x403.
    EXPECT_EQ(a.flags, 8u) << "the value 8, not 0x100";
    EXPECT_EQ(a.mode, 1u);
    EXPECT_EQ(a.wrap.wrap_mechanism, 4180u);
    EXPECT_EQ(a.new_handle, 0x33u);
    EXPECT_EQ(wrapped_len, 40u);
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(Bytes(wrapped + offset, wrapped + offset + 40), pattern(40, 0x77));
    const Captured &c = sent()[0];
    EXPECT_EQ(c.inputs[0], generate_body(8, 0x403, 4224));
    EXPECT_EQ(c.inputs[3], Bytes(Layout(8).be32(0, 4180).be32(4, 294)));
    EXPECT_EQ(c.inputs[4], key);
}

TEST_F(KeygenRequests, TokenFlagsTravelInServeridx) {
    // This hook turns the request into a message, which is the step that puts the token flags into
    // g_serveridx and resets them. The capturing hook would not show that value.
    kst_mgmt_request_handler_func_pointer = serialising_hook;
    const Bytes session_key = concat({secret_template(), entry(OBJ_ATTR_TOKEN, "0\n")});
    const Bytes token_key = concat({public_template(), entry(OBJ_ATTR_TOKEN, "1\n")});
    uint64_t h1, h2;
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        uint8_t serveridx;
    };
    // The value follows the token attribute of the templates: 1 for a token key, 0 for a session
    // key, 3 for a token public key with a session private key. A template without the attribute
    // counts as a token one, as the first row shows.
    const Row rows[] = {
        {"token key (no token attribute)",
         [&] {
             return Zym2GenerateSymmetricKeyPkcs(kSession, 31, 32, secret_template().data(),
                                                 size_of(secret_template()), 2, &h1, nullptr,
                                                 nullptr, nullptr, nullptr);
         },
         1},
        {"session key",
         [&] {
             return Zym2GenerateSymmetricKeyPkcs(kSession, 31, 32, session_key.data(),
                                                 size_of(session_key), 3, &h1, nullptr, nullptr,
                                                 nullptr, nullptr);
         },
         0},
        {"token public and session private key",
         [&] {
             return Zym2GenerateKeyPairPkcs(kSession, 3, 0, 0, token_key.data(), size_of(token_key),
                                            3, session_key.data(), size_of(session_key), 3, &h1,
                                            &h2, nullptr, nullptr, nullptr, nullptr);
         },
         3},
        {"session object",
         [&] {
             return Zym2CreateObjectWithTemplateCommon(kSession, nullptr, 0, size_of(session_key),
                                                       session_key.data(), 3, &h1, nullptr, nullptr,
                                                       nullptr);
         },
         0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A marker outside the expected values 0, 1 and 3, so a message that never set the index
        // would fail the comparison.
        g_serveridx = 0xEE;
        EXPECT_EQ(r.call(), 0u);
        EXPECT_EQ(g_serveridx, r.serveridx);
        // The flags outlive the call, so they have to be back at 1 and 0 here. Otherwise a session
        // row would affect the request after it.
        EXPECT_EQ(bIsToken_op, 1) << "reset by the message that carried them";
        EXPECT_EQ(bIsTokenAndSession_op, 0);
    }
}

TEST(KeygenHelpers, SymmetricTypeAndSize) {
    struct Row {
        uint32_t type, size;
        bool ok;
    };
    // Pairs on both sides of a limit: type 16 is accepted at 4096 bytes and refused at 4097, and
    // type 18 at 256 and 257. Types 19 and 21 are accepted with 8 and 24 bytes, type 31 with 16,
    // 24 and 32. Types 0 and 3 are refused as unknown.
    const Row rows[] = {
        {16, 4096, true}, {16, 4097, false}, {18, 256, true}, {18, 257, false}, {19, 8, true},
        {19, 16, false},  {21, 24, true},    {21, 16, false}, {31, 16, true},   {31, 24, true},
        {31, 32, true},   {31, 20, false},   {0, 16, false},  {3, 32, false},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(is_valid_symmetric_key_type_size(r.type, r.size), r.ok)
            << r.type << "/" << r.size;
        std::string out = testing::internal::GetCapturedStdout();
        // Only a known type with a wrong size says so.
        EXPECT_EQ(out.empty(), r.ok || r.type == 0 || r.type == 3) << out;
    }
}

TEST(KeygenHelpers, DefaultUsage) {
    struct Row {
        const char *name;
        uint32_t key_class, key_type, curve;
        uint8_t splittable;
        uint64_t ext_attr;
        uint8_t usage_in, usage_out, derive_out;
    };
    // The top two usage bits are kept and the low six are replaced. For a private key 0xFF keeps
    // 0xC0 and gets 0x1A, which makes 0xDA; for a secret key 0x40 keeps itself and gets 0x3F,
    // which makes 0x7F. A splittable or parking key gets no low bits, so 0x3F becomes 0x00, and a
    // field still at 0xFF counts the same way. The curve narrows the private value of 0x1A to 0x12
    // or 0x02.
    const Row rows[] = {
        {"private", 3, 0, 0, 0, 0, 0xFF, 0xDA, 9},
        {"public", 2, 0, 0, 0, 0, 0xFF, 0xE5, 0},
        {"secret", 4, 31, 0, 0, 0, 0x40, 0x7F, 9},
        {"splittable secret", 4, 31, 0, 1, 0, 0xFF, 0xC0, 9},
        {"unset splittable counts", 4, 31, 0, 0xFF, 0, 0x3F, 0x00, 9},
        {"parking key", 4, 31, 0, 0, 1, 0x3F, 0x00, 9},
        {"unset extra bits count", 4, 31, 0, 0, 0xFF, 0x3F, 0x00, 9},
        {"X25519 private", 3, 3, 1034, 0, 0, 0, 0x02, 9},
        {"X448 public", 2, 3, 1035, 0, 0, 0, 0x01, 0},
        {"Ed25519 private", 3, 3, 1087, 0, 0, 0, 0x12, 9},
        {"P-256 private", 3, 3, 415, 0, 0, 0, 0x1A, 9},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KeyAttrSet s{};
        s.key_class = r.key_class;
        s.key_type = r.key_type;
        s.curve_id = r.curve;
        s.splittable = r.splittable;
        s.ext_attr1 = r.ext_attr;
        s.usage_flags = r.usage_in;
        s.usage2 = 0xFF;
        // A 9 is neither of the usual 0 and 1, so it shows that derive is left as given, except
        // for public keys, where it becomes 0.
        s.derive = 9;
        default_attributes(&s);
        EXPECT_EQ(s.usage_flags, r.usage_out);
        EXPECT_EQ(s.derive, r.derive_out);
        EXPECT_EQ(s.usage2, 1);
    }
}

TEST(KeygenHelpers, PrivateSetTakesThePublicChoices) {
    static uint32_t sessions[1] = {7};
    static const uint16_t users[2] = {1, 2};
    KeyGenArgs a{};
    a.attrs.key_type = KEY_TYPE_EC;
    a.attrs.modulus_bits = 415;
    a.attrs.token = 1;
    a.attrs.extractable = 0;
    a.attrs.ext_attr1 = 2;  // parkable
    a.attrs.session_handles = sessions;
    a.attrs.session_count = 1;
    a.attrs.user_ids = users;
    a.attrs.user_count = 2;
    a.attrs.manage_m_value = 2;
    a.attrs.use_key_m_value = 1;
    a.attrs.label = "L";
    a.attrs.label_len = 1;
    // Preset to other values than the public set has, so that the copy can be seen: 0xFF must
    // become 2, while curve_id must stay 77.
    a.private_attrs.ext_attr1 = 0xFF;
    a.private_attrs.curve_id = 77;
    copy_public_attr_to_priv_attr(&a);
    const KeyAttrSet &p = a.private_attrs;
    EXPECT_EQ(p.key_type, KEY_TYPE_EC);
    EXPECT_EQ(p.modulus_bits, 415u);
    EXPECT_EQ(p.token, 1);
    EXPECT_EQ(p.extractable, 0);
    EXPECT_EQ(p.ext_attr1, 2u);
    // The pointer itself is equal, so both sets refer to the caller's one array. It has to live
    // until both are no longer used.
    EXPECT_EQ(p.session_handles, sessions);
    EXPECT_EQ(p.user_count, 2);
    EXPECT_EQ(p.manage_m_value, 2u);
    EXPECT_EQ(p.use_key_m_value, 1);
    EXPECT_STREQ(p.label, "L");
    EXPECT_EQ(p.curve_id, 77u) << "the curve is not among them";
}

TEST(KeygenHelpers, AttributeInTemplate) {
    // An entry is 8 bytes and its value, so the class entry with \"4\\n\" takes 10 and the first
    // label starts at 10. The second label is there to show that the first match is returned.
    const Bytes t = concat({entry(OBJ_ATTR_CLASS, "4\n"), entry(OBJ_ATTR_LABEL, "abc"),
                            entry(OBJ_ATTR_LABEL, "second")});
    const uint8_t *e = get_attribute_template(t.data(), OBJ_ATTR_LABEL, size_of(t));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, t.data() + 10);
    EXPECT_EQ(get_attribute_template(t.data(), OBJ_ATTR_ID, size_of(t)), nullptr);
    // An entry running past the length is never returned.
    EXPECT_EQ(get_attribute_template(t.data(), OBJ_ATTR_LABEL, 20), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_attribute_template(nullptr, 0, 10), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pTemplate is NULL"), std::string::npos);
}

}  // namespace

namespace {

// A session-key creation refused before its message was made (a template
// too long for one message, an attestation buffer too small) leaves no session flags behind: the
// thread's next key creation is told as a token one.
TEST_F(KeygenRequests, RefusedUnsentLeavesNoTokenFlags) {
    kst_mgmt_request_handler_func_pointer = serialising_hook;
    // The label of 70000 bytes makes this template too long for a message, while its token
    // attribute of 0 still asks for a session key. Its public partner in the pair row is short, so
    // the private side causes that refusal.
    const Bytes session_key = concat({entry(OBJ_ATTR_TOKEN, "0\n"), secret_template(),
                                      entry(OBJ_ATTR_LABEL, std::string(70000, 'l'))});
    const Bytes token_key = concat({public_template(), entry(OBJ_ATTR_TOKEN, "1\n")});
    // Short enough for a message, so in the derive row it is the 8-byte attestation buffer that
    // causes the refusal.
    const Bytes small_session_key = concat({secret_template(), entry(OBJ_ATTR_TOKEN, "0\n")});
    uint64_t h1 = 0, h2 = 0, split_handles[2] = {};
    uint8_t attestation[8];
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
    };
    const Row rows[] = {
        {"key",
         [&] {
             return Zym2GenerateSymmetricKeyPkcs(kSession, 31, 32, session_key.data(),
                                                 size_of(session_key), 3, &h1, nullptr, nullptr,
                                                 nullptr, nullptr);
         }},
        {"token public and session private key",
         [&] {
             return Zym2GenerateKeyPairPkcs(kSession, 3, 0, 0, token_key.data(), size_of(token_key),
                                            3, session_key.data(), size_of(session_key), 3, &h1,
                                            &h2, nullptr, nullptr, nullptr, nullptr);
         }},
        {"derived key",
         [&] {
             KeyGenArgs a{};
             a.session = kSession;
             a.base_key = 0x33;
             // The record's template pointer is not const, so the cast is needed to pass the
             // shared constant bytes.
             a.template_bytes = const_cast<uint8_t *>(small_session_key.data());
             a.template_len = size_of(small_session_key);
             a.template_count = 3;
             a.attestation = attestation;
             a.attestation_len = sizeof attestation;  // too small: refused unsent
             a.derive.counter_width = 32;
             a.derive.kdf = 1;
             a.derive.derive_mechanism = 0x90000000;
             return ZymDeriveKeyWithTemplate(&a);
         }},
        {"split key",
         [&] {
             KeyGenArgs a{};
             a.session = kSession;
             a.template_bytes = const_cast<uint8_t *>(session_key.data());
             a.template_len = size_of(session_key);
             a.template_count = 3;
             a.split.split_key = 0x33;
             a.split.split_count = 2;
             a.split.split_handles = split_handles;
             return ZymSplitSecretKeyWithTemplate(&a);
         }},
    };
    const Bytes object = pattern(8 + 32, 2);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStdout();
        // Only failure is required, not a certain code, since the rows are refused for different
        // reasons. The state left behind is what matters here.
        EXPECT_NE(r.call(), 0u);
        captured_stdout();
        // Checked before the next request is sent, because sending a message resets the flags and
        // would hide what the refused call left.
        EXPECT_EQ(bIsToken_op, 1);
        EXPECT_EQ(bIsTokenAndSession_op, 0);
        g_serveridx = 0xEE;
        // An insertion with no template of its own, so the index it sends comes from the flags as
        // they stand. A leftover from the refused session key would show as another value than 1.
        EXPECT_EQ(Zym2InsertMaskedObject(kSession, &h1, object.data(), size_of(object), 0), 0u);
        EXPECT_EQ(g_serveridx, 1);
    }
}

}  // namespace

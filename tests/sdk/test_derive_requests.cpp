// Derivation, split and the KEK/PEK exchanges in the direct build, through
// a capturing hook: the bytes each request carries, the checks that refuse
// before anything is sent, and the reading of answers within the caller's
// buffers. Key files live under the test's own AW_ROOT.
#include <sys/stat.h>

#include <fstream>

#include "keygen_test_util.h"
#include "sdk_test_env.h"
#include "zym2_derive.h"

namespace {

using namespace cases;
using namespace keycases;
using namespace keygentest;

constexpr StatusCode kDeriveRequestsBadInput = 0x4000021c;
constexpr StatusCode kDeriveRequestsSmall = 0x4000020e;
constexpr uint64_t kBase = 0x0800002Aull;

// The helpers build a valid record and the bytes expected from it. A derivation request has four
// inputs, in this order: body, parameters, template header and template.
class DeriveRequests : public HookTest {
  protected:
    // A derivation record over the small secret template.
    static KeyGenArgs derive_record(uint32_t mechanism = 0x90000000) {
        KeyGenArgs a{};
        a.session = kSession;
        a.base_key = kBase;
        a.template_bytes = const_cast<uint8_t *>(secret_template().data());
        a.template_len = size_of(secret_template());
        a.template_count = 2;
        // These defaults match params_head(32, 1, 0, ...): the counter width lands at byte 8, the
        // KDF at byte 16 and the DKM width at byte 24.
        a.derive.counter_width = 32;
        a.derive.dkm_width = 0;
        a.derive.kdf = 1;
        a.derive.derive_mechanism = mechanism;
        return a;
    }
    // The last argument is the size of the whole parameter input, head and items together, so it
    // is 44 when no item is sent.
    static Bytes derive_body(uint32_t mechanism, uint32_t params_len) {
        return Layout(40)
            .be32(12, kMasked)
            .be32(20, mechanism)
            .be64(24, kBase)
            .be32(32, params_len);
    }
    // This fixed part of 44 bytes is present even when no item is; the items follow it directly.
    // The counter offset is its last word, at byte 40.
    static Bytes params_head(uint64_t counter, uint32_t kdf, uint64_t dkm, uint32_t offset) {
        return Layout(44)
            .u8(0, 1)
            .be64(8, counter)
            .be32(16, kdf)
            .u8(20, 1)
            .be64(24, dkm)
            .be32(32, 4)
            .be32(36, 4)
            .be32(40, offset);
    }
    // An item is its type, its length and its value, with no padding after it. A label of 5 bytes
    // therefore takes 8 + 5 = 13 bytes, and the next item starts right behind it.
    static Bytes item(uint32_t type, const Bytes &v) {
        return concat({Layout(8).be32(0, type).be32(4, static_cast<uint32_t>(v.size())), v});
    }
};

TEST_F(DeriveRequests, ParametersCarryTheItemsInTheirOrder) {
    // Each value has its own length and starting byte, so a swapped or shortened item shows up in
    // the comparison.
    const Bytes label = pattern(5, 0x10), context = pattern(3, 0x20), mac = pattern(16, 0x30),
                peer = pattern(65, 0x40), fixed = pattern(7, 0x50);
    // Fixed input takes the place of label and context, because the two forms are refused
    // together. That is why the items need two rows.
    struct Row {
        const char *name;
        bool with_fixed;
        Bytes params;
    } rows[] = {
        {"label, context, MAC key, peer key", false,
         concat({params_head(32, 1, 0, 9), item(1, label), item(2, context), item(6, mac),
                 item(5, peer)})},
        {"fixed input, MAC key, peer key", true,
         concat({params_head(32, 1, 0, 9), item(3, fixed), item(6, mac), item(5, peer)})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The captured requests pile up across rows; without this, the check for exactly one
        // request would fail on the second row.
        sent().clear();
        KeyGenArgs a = derive_record();
        a.derive.counter_offset = 9;
        // Filled in another order than the HSM reads them.
        a.derive.peer_key = peer.data();
        a.derive.peer_key_len = size_of(peer);
        a.derive.mac_key = mac.data();
        a.derive.mac_key_len = size_of(mac);
        if (r.with_fixed) {
            a.derive.fixed_input = fixed.data();
            a.derive.fixed_input_len = size_of(fixed);
        } else {
            a.derive.prf_context = context.data();
            a.derive.prf_context_len = size_of(context);
            a.derive.prf_label = label.data();
            a.derive.prf_label_len = size_of(label);
        }
        // The new handle is at byte 12 of a 20-byte answer body. With the 4-byte reply word in
        // front, that makes the 24 bytes of output the request announces.
        answer(reply_word(0, Layout(20).be64(12, 0x1000077)));
        EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), 0u);
        EXPECT_EQ(a.new_handle, 0x1000077u);
        EXPECT_EQ(a.request_id, static_cast<int32_t>(log().ids.back()));
        ASSERT_EQ(sent().size(), 1u);
        const Bytes &st = secret_template();
        // For the first row the parameters come to 44 + 13 + 11 + 24 + 73 = 165 bytes, for the
        // second to 44 + 15 + 24 + 73 = 156. That total has to appear in the body as well.
        Captured want = with_key(mgmt(69, kMasked,
                                      {derive_body(0x90000000, size_of(r.params)), r.params,
                                       template_header(2, size_of(st)), st},
                                      {24}),
                                 kBase);
        EXPECT_EQ(sent()[0], want);
    }
}

TEST_F(DeriveRequests, AnItemIsSentOnlyWithPointerAndLength) {
    const Bytes label = pattern(4, 1);
    KeyGenArgs a = derive_record();
    a.derive.prf_label = label.data();  // length 0
    a.derive.prf_context_len = 12;      // no pointer
    // No answer is queued in this test, and the call still has to succeed: a half-filled item is
    // left out and is not an error.
    EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].inputs[1], params_head(32, 1, 0, 0));
}

TEST_F(DeriveRequests, RefusalsBeforeAnythingIsSent) {
    // The row functions capture nothing, so the buffers they use have to be static.
    static const Bytes big_label(6000, 'l'), big_context(2500, 'c'), bytes1(1, 1);
    // Zero bytes fill the template up to the wanted length while template_count stays 2. These
    // rows are about sizes only.
    static const Bytes tmpl100 = concat({secret_template(), Bytes(100 - secret_template().size())});
    static const Bytes tmpl245 = concat({secret_template(), Bytes(245 - secret_template().size())});
    static const Bytes big(9000, 'p');
    struct Row {
        const char *name;
        std::function<void(KeyGenArgs &)> fill;
        StatusCode expected;
        // An empty text is found in any output, so rows with "" check the return code and the
        // missing request, not the message.
        const char *printed;
    };
    const Row rows[] = {
        {"fixed input with a label",
         [](KeyGenArgs &a) {
             a.derive.fixed_input = bytes1.data();
             a.derive.fixed_input_len = 1;
             a.derive.prf_label = bytes1.data();
             a.derive.prf_label_len = 1;
         },
         kDeriveRequestsBadInput, "prfEncInfo is not valid with (prfLabel, prfCtx, ulWidthInBits)"},
        {"fixed input with a DKM width",
         [](KeyGenArgs &a) {
             a.derive.fixed_input = bytes1.data();
             a.derive.fixed_input_len = 1;
             a.derive.dkm_width = 32;
         },
         kDeriveRequestsBadInput, "prfEncInfo is not valid"},
        {"a template length without the template",
         [](KeyGenArgs &a) { a.template_bytes = nullptr; }, kDeriveRequestsBadInput, ""},
        {"counter width 64", [](KeyGenArgs &a) { a.derive.counter_width = 64; }, 0x40000206,
         "Error: Invalid counter width:64"},
        {"6000 + 2500 under the counter KDF",
         [](KeyGenArgs &a) {
             a.template_bytes = const_cast<uint8_t *>(tmpl100.data());
             a.template_len = 100;
             a.derive.prf_label = big_label.data();
             // 6000 + 2500 = 8500 is above the 8192 that the record's default mechanism allows.
             // SizeLimitsThatPass sends the same two lengths under another mechanism.
             a.derive.prf_label_len = 6000;
             a.derive.prf_context = big_context.data();
             a.derive.prf_context_len = 2500;
         },
         kDeriveRequestsBadInput, "Error: Fixed input data len 8500 exceeds allowed len 8192"},
        {"template and items above 8856",
         [](KeyGenArgs &a) {
             // Another mechanism gets these lengths past the 8192 check, so the total over
             // template and items is what refuses them. With a template of 100 bytes the same
             // items come to 8712 and pass.
             a.derive.derive_mechanism = 1;
             a.template_bytes = const_cast<uint8_t *>(tmpl245.data());
             a.template_len = 245;  // 245 + 96 + 6008 + 2508 = 8857
             a.derive.prf_label = big_label.data();
             a.derive.prf_label_len = 6000;
             a.derive.prf_context = big_context.data();
             a.derive.prf_context_len = 2500;
         },
         kDeriveRequestsBadInput, "Error: input size 8857 exceeds limit 8856"},
        {"a peer key past the parameter buffer",
         [](KeyGenArgs &a) {
             a.derive.peer_key = big.data();
             // One byte too many: the head of 44, the item header of 8 and a value of 8949 give
             // 9001.
             a.derive.peer_key_len = 9000 - 44 - 8 + 1;
         },
         kDeriveRequestsBadInput, "kdf params of 9001 bytes exceed 9000"},
        {"MAC key and peer key together past it",
         [](KeyGenArgs &a) {
             a.derive.peer_key = big.data();
             // The peer key item takes 9 bytes. With the head of 44, the MAC key's header of 8 and
             // its 8940 bytes the sum is 9001, although either key alone would fit.
             a.derive.peer_key_len = 1;
             a.derive.mac_key = big.data();
             a.derive.mac_key_len = 9000 - 44 - 9 - 8 + 1;
         },
         kDeriveRequestsBadInput, "kdf params of 9001 bytes exceed 9000"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        // Each row starts from a fresh valid record, so its fill function is the one reason for
        // the refusal.
        KeyGenArgs a = derive_record();
        r.fill(a);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), r.expected);
        EXPECT_NE(captured_stdout().find(r.printed), std::string::npos);
        EXPECT_TRUE(sent().empty());
    }
    EXPECT_EQ(ZymDeriveKeyWithTemplate(nullptr), kDeriveRequestsBadInput);
}

TEST_F(DeriveRequests, SizeLimitsThatPass) {
    static const Bytes big_label(6000, 'l'), big_context(2500, 'c');
    static const Bytes tmpl100 = concat({secret_template(), Bytes(100 - secret_template().size())});
    // 8948 bytes are one fewer than the refused peer key: 44 + 8 + 8948 = 9000.
    static const Bytes peer(9000 - 44 - 8, 'p');
    // 100 + 96 + 6008 + 2508 = 8712: a mechanism word other than CMAC (HKDF) passes.
    KeyGenArgs a = derive_record(0x98000006);
    a.template_bytes = const_cast<uint8_t *>(tmpl100.data());
    a.template_len = 100;
    a.derive.prf_label = big_label.data();
    a.derive.prf_label_len = 6000;
    a.derive.prf_context = big_context.data();
    a.derive.prf_context_len = 2500;
    EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].inputs[1].size(), 44u + 6008 + 2508);
    // A peer key that fills the buffer to its last byte.
    sent().clear();
    // Starts over from the plain record; the label and context left in the old one would push the
    // parameters past 9000 bytes.
    a = derive_record();
    a.derive.peer_key = peer.data();
    a.derive.peer_key_len = size_of(peer);
    EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].inputs[1].size(), 9000u);
}

TEST_F(DeriveRequests, ResultOrderWritesTheHandleOnAReplyWord) {
    KeyGenArgs a = derive_record();
    // A nonzero reply word becomes the return value, yet the handle that came with it is still
    // written to the record.
    answer(reply_word(0x11F, Layout(20).be64(12, 0x55)));
    EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), 0x11Fu);
    EXPECT_EQ(a.new_handle, 0x55u);
    Answer partial = reply_word(0, Layout(20).be64(12, 0x56));
    // Here the reply word is 0 and the status of the sending itself is not. That status is
    // returned, and the handle is still stored.
    partial.status = 0x30000081;
    answer(partial);
    EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), 0x30000081u);
    EXPECT_EQ(a.new_handle, 0x56u);
    Answer failed = reply_word(0, Layout(20).be64(12, 0x57));
    // With this status the handle in the answer is ignored. Each answer carries a different
    // handle, 0x55, 0x56 and 0x57, so the record shows which of them was written last.
    failed.status = 0x40000057;
    answer(failed);
    EXPECT_EQ(ZymDeriveKeyWithTemplate(&a), 0x40000057u);
    EXPECT_EQ(a.new_handle, 0x56u) << "not written on a failed request";
}

TEST_F(DeriveRequests, RecordFormBuildsADeriveTemplate) {
    // This form gets key attributes instead of a finished template and builds the template itself,
    // so the test reads the entries back from the fourth input.
    KeyGenArgs a = secret_record(KEY_TYPE_AES, 32);
    a.base_key = kBase;
    a.derive.counter_width = 32;
    a.derive.kdf = 1;
    a.derive.derive_mechanism = 0x90000000;
    EXPECT_EQ(ZymDeriveKey(&a), 0u);
    EXPECT_EQ(a.template_bytes, nullptr) << "freed by the record form";
    ASSERT_EQ(sent().size(), 1u);
    std::map<uint32_t, Bytes> e = entries_of(sent()[0].inputs[3]);
    // Template values travel as decimal text ending in a newline, so a length of 32 is the three
    // bytes of "32\n".
    EXPECT_EQ(e[OBJ_ATTR_CLASS], text("4\n"));
    EXPECT_EQ(e[OBJ_ATTR_KEY_TYPE], text("31\n"));
    EXPECT_EQ(e[OBJ_ATTR_VALUE_LEN], text("32\n"));

    struct Row {
        const char *name;
        std::function<void(KeyGenArgs &)> fill;
        const char *printed;
    } rows[] = {
        {"RSA", [](KeyGenArgs &r) { r.attrs.key_type = KEY_TYPE_RSA; }, " Unsupported Key Type "},
        {"label of 129",
         [](KeyGenArgs &r) {
             // The record keeps only a pointer to the label, so the string has to outlive this
             // function.
             static const std::string l(129, 'x');
             r.attrs.label = l.c_str();
             r.attrs.label_len = 129;
         },
         " Derived key Label length 129 is more than max supported\n"},
        {"use-key M value 9",
         [](KeyGenArgs &r) {
             r.attrs.use_key_m_value = 9;
             r.attrs.manage_m_value = 1;
         },
         ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        KeyGenArgs b = secret_record(KEY_TYPE_AES, 32);
        r.fill(b);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZymDeriveKey(&b), kDeriveRequestsBadInput);
        EXPECT_NE(captured_stdout().find(r.printed), std::string::npos);
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(DeriveRequests, PositionalFormsHandTheParametersOn) {
    const Bytes label = pattern(3, 0x61);
    // These forms take the derivation parameters in a struct of their own, with the template or
    // the attributes as separate arguments. The new handle comes back in that struct.
    DeriveKeyParams p{};
    p.session = kSession;
    p.base_key = kBase;
    p.counter_width = 16;
    p.kdf = 2;
    p.dkm_width = 32;
    p.derive_mechanism = 0x90000000;
    p.prf_label = label.data();
    p.prf_label_len = 3;
    p.counter_offset = 0;
    answer(reply_word(0, Layout(20).be64(12, 0x99)));
    const Bytes &st = secret_template();
    EXPECT_EQ(Zym2DeriveKeyWithTemplate(&p, st.data(), size_of(st), 2), 0u);
    EXPECT_EQ(p.new_handle, 0x99u);
    ASSERT_EQ(sent().size(), 1u);
    // Each parameter differs from the defaults of derive_record, so a value lost on the way would
    // show: width 16, KDF 2 and DKM width 32, followed by the label as an item of 11 bytes.
    EXPECT_EQ(sent()[0].inputs[1], concat({params_head(16, 2, 32, 0), item(1, label)}));
    EXPECT_EQ(sent()[0].inputs[3], st);

    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2DeriveKeyHmacKdfpkcs(&p, nullptr, 0, 0), kDeriveRequestsBadInput);
    // The printed text is compared as a whole here, where the refusal table looks only for a part
    // of it.
    EXPECT_EQ(captured_stdout(), " Invalid Arguments ");

    DeriveKeyAttrs k{};
    k.key_type = KEY_TYPE_GENERIC_SECRET;
    k.key_size = 48;
    k.label = "d";
    k.label_len = 1;
    k.token = 1;
    k.extractable = 1;
    sent().clear();
    // `p` is used again with its label and base key still set; only the source of the template
    // changes, from given bytes to the attributes in `k`.
    EXPECT_EQ(Zym2DeriveKey(&p, &k), 0u);
    ASSERT_EQ(sent().size(), 1u);
    std::map<uint32_t, Bytes> e = entries_of(sent()[0].inputs[3]);
    EXPECT_EQ(e[OBJ_ATTR_KEY_TYPE], text("16\n"));
    EXPECT_EQ(e[OBJ_ATTR_VALUE_LEN], text("48\n"));
    // Changing the key type alone turns the accepted attributes into refused ones, and nothing may
    // be sent.
    k.key_type = KEY_TYPE_EC;
    sent().clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2DeriveKey2(&p, &k), kDeriveRequestsBadInput);
    EXPECT_EQ(captured_stdout(), " Unsupported Key Type ");
    EXPECT_TRUE(sent().empty());
}

TEST_F(DeriveRequests, DeriveFlagForAtomicOperations) {
    KeyAttrSet s{};
    // For a secret key the flag is set although the key type was left at zero; for a private key
    // the type decides.
    set_derive_attr_for_atomic_operation(&s, KEY_CLASS_SECRET);
    EXPECT_EQ(s.derive, 1);
    s = KeyAttrSet{};
    s.key_type = KEY_TYPE_RSA;
    set_derive_attr_for_atomic_operation(&s, KEY_CLASS_PRIVATE);
    EXPECT_EQ(s.derive, 0);
    // `s` is not reset here. Its flag is still 0 after the RSA call, so the 1 checked below can
    // come only from the EC call.
    s.key_type = KEY_TYPE_EC;
    set_derive_attr_for_atomic_operation(&s, KEY_CLASS_PRIVATE);
    EXPECT_EQ(s.derive, 1);
}

// split_record gives a valid split that the tests change in one place, and split_reply gives the
// answer to it. The handles of each call land in the one shared array, so a test has to read them
// before its next split.
class SplitRequests : public HookTest {
  protected:
    static KeyGenArgs split_record(uint32_t type, uint32_t size, uint32_t count) {
        KeyGenArgs a = secret_record(type, size);
        a.split.split_key = kBase;
        a.split.split_count = count;
        a.split.split_handles = handles_;
        return a;
    }
    // The count is at byte 12 and the handles start at byte 20, 8 bytes each, so 50 places end at
    // 20 + 400 = 420 and the attributes follow there. The loop stops at 50 while the count keeps
    // the full number, which lets a reply claim 51 handles without growing its table.
    static Answer split_reply(std::vector<uint64_t> handles, Bytes attrs = {}) {
        Layout l(420);
        l.be32(12, static_cast<uint32_t>(handles.size()));
        for (size_t i = 0; i < handles.size() && i < 50; ++i) l.be64(20 + 8 * i, handles[i]);
        return reply_word(0, concat({Bytes(l), attrs}));
    }
    static inline uint64_t handles_[50];
};

TEST_F(SplitRequests, BodyAndHandles) {
    KeyGenArgs a = split_record(KEY_TYPE_AES, 32, 3);
    uint8_t attrs[200] = {};
    a.attr_buf = attrs;
    a.attr_buf_len = sizeof attrs;
    // The 16-bit word at byte 4 points to a block at offset 8. The block has 12 bytes of header,
    // whose last word, at byte 16, gives the 20 bytes of data. The length reported to the caller
    // is 8 + 12 + 20 = 40.
    Bytes attr_out = Layout(8 + 12 + 20).be16(4, 8).be32(16, 20);
    answer(split_reply({0x0100000B, 0x0100000C, 0x0100000D}, attr_out));
    EXPECT_EQ(ZymSplitSecretKey(&a), 0u);
    EXPECT_EQ(a.split.split_count, 3u);
    // The caller's array holds the handles in the byte order of the answer, so they have to be
    // read as big-endian and not as plain integers.
    EXPECT_EQ(get_be64(reinterpret_cast<uint8_t *>(&handles_[1])), 0x0100000Cu) << "big-endian";
    EXPECT_EQ(a.attr_buf_len, 40u);
    EXPECT_EQ(a.template_bytes, nullptr);
    ASSERT_EQ(sent().size(), 1u);
    const Captured &c = sent()[0];
    EXPECT_EQ(c.opcode, 24);
    EXPECT_EQ(c.key_handle, kBase);
    // Without a target list the bytes from 40 on stay zero, but the body keeps its full 448 bytes.
    EXPECT_EQ(
        c.inputs[0],
        Bytes(
            Layout(448).be32(0, 1).be32(12, kMasked).be32(16, 0x400).be32(24, 3).be64(32, kBase)));
    // 424 is the 4-byte reply word plus the 420-byte handle table; 200 is the size of the caller's
    // attribute buffer.
    EXPECT_EQ(c.outputs, (std::vector<uint32_t>{424, 200}));
    std::map<uint32_t, Bytes> e = entries_of(c.inputs[2]);
    EXPECT_EQ(e[OBJ_ATTR_CLASS], text("4\n"));
    EXPECT_EQ(e[OBJ_ATTR_VALUE_LEN], text("32\n"));
}

TEST_F(SplitRequests, RecordChecks) {
    static const std::string long_text(129, 'x');
    static uint16_t users[9];
    // `make` returns a complete record, so each row differs from an accepted split in the one
    // point its name gives.
    struct Row {
        const char *name;
        std::function<KeyGenArgs()> make;
        StatusCode expected;
    };
    const Row rows[] = {
        {"AES of 20", [] { return split_record(KEY_TYPE_AES, 20, 2); }, kDeriveRequestsBadInput},
        {"generic of 801", [] { return split_record(KEY_TYPE_GENERIC_SECRET, 801, 2); },
         kDeriveRequestsBadInput},
        {"RC4 of 256", [] { return split_record(KEY_TYPE_RC4, 256, 2); }, kDeriveRequestsBadInput},
        {"DES", [] { return split_record(KEY_TYPE_DES, 8, 2); }, kDeriveRequestsBadInput},
        {"label of 129",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.attrs.label = long_text.c_str();
             // A label that is too long and an id that is too long each have a return code of
             // their own; the other refusals in this table share one.
             a.attrs.label_len = 129;
             return a;
         },
         0x40000231},
        {"id of 129",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.attrs.id = reinterpret_cast<const uint8_t *>(long_text.c_str());
             a.attrs.id_len = 129;
             return a;
         },
         0x4000020f},
        {"nine users",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.attrs.user_ids = users;
             a.attrs.user_count = 9;
             return a;
         },
         kDeriveRequestsBadInput},
        {"a session count without its list",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.attrs.session_count = 1;
             return a;
         },
         kDeriveRequestsBadInput},
        {"flags 16",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.flags = 16;
             return a;
         },
         kDeriveRequestsBadInput},
        {"bit 2 without bit 3",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             // 7 has bits 0, 1 and 2 set. The loop at the end of this test shows that 15 passes,
             // where bit 3 is set too, and so does 11, where bit 3 stands without bit 2.
             a.flags = 7;
             return a;
         },
         kDeriveRequestsBadInput},
        {"a mechanism",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.mechanism = 1;
             return a;
         },
         kDeriveRequestsBadInput},
        {"a target list outside the daemon build",
         [] {
             // List and count agree here, so the refusal is about having targets at all. The array
             // is static because the record keeps only its address.
             static const uint64_t t[2] = {1, 2};
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.split.targets = t;
             a.split.target_count = 2;
             return a;
         },
         kDeriveRequestsBadInput},
        {"a target count alone",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.split.target_count = 1;
             return a;
         },
         kDeriveRequestsBadInput},
        {"no handle array",
         [] {
             KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
             a.split.split_handles = nullptr;
             return a;
         },
         kDeriveRequestsBadInput},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        KeyGenArgs a = r.make();
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZymSplitSecretKey(&a), r.expected);
        captured_stdout();
        EXPECT_TRUE(sent().empty());
        // A refused split must not leave a template in the record, just as a successful one does
        // not.
        EXPECT_EQ(a.template_bytes, nullptr);
    }
    for (uint32_t flags : {0u, 3u, 11u, 15u}) {
        // 800 is accepted as the size of a generic secret, while 801 is refused in the table
        // above.
        KeyGenArgs a = split_record(KEY_TYPE_GENERIC_SECRET, 800, 2);
        a.flags = flags;
        answer(split_reply({1, 2}));
        EXPECT_EQ(ZymSplitSecretKey(&a), 0u) << flags;
    }
}

TEST_F(SplitRequests, AnswersBeyondTheCallersRoom) {
    uint8_t attrs[64];
    struct Row {
        const char *name;
        uint32_t count;
        Answer answer;
        uint32_t attr_capacity;
        StatusCode expected;
        const char *printed;
        uint32_t attr_len_out;
    };
    // The attribute rows work around a buffer of 64 bytes. Offset 8, 12 bytes of header and 44 of
    // data make 64 and fit. With 45 the sum is 65: the call fails but reports 65, so the caller
    // learns the size needed. With an offset of 60 the header itself does not fit, and the length
    // stays 64.
    const Row rows[] = {
        {"3 handles for 2", 2, split_reply({1, 2, 3}), 0, kDeriveRequestsSmall,
         "Failed to copy key handles", 0},
        {"51 handles for 60", 60, split_reply(std::vector<uint64_t>(51, 7)), 0,
         kDeriveRequestsSmall, "Failed to copy key handles", 0},
        {"183 with more handles than asked stays 183", 2,
         [] {
             Answer a = split_reply({1, 2, 3});
             // Byte 3 is the low byte of the big-endian reply word, so the word becomes 183. The
             // call returns this code from the answer instead of its own error for the missing
             // room, though the message is still printed.
             a.payload[3] = 183;
             return a;
         }(),
         0, 183, "Failed to copy key handles", 0},
        {"offset past the attribute buffer", 2, split_reply({1, 2}, Layout(64).be16(4, 60)), 64,
         kDeriveRequestsSmall, "Output buffer is smaller than data from FW", 64},
        {"attributes larger than the buffer", 2,
         split_reply({1, 2}, Layout(64).be16(4, 8).be32(16, 45)), 64, kDeriveRequestsSmall,
         "Output buffer is smaller than data from FW", 65},
        {"attributes that fit", 2, split_reply({1, 2}, Layout(64).be16(4, 8).be32(16, 44)), 64, 0,
         "", 64},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KeyGenArgs a = split_record(KEY_TYPE_AES, 16, r.count);
        // Rows with a capacity of 0 ask for no attributes at all, so their reported length is not
        // checked.
        a.attr_buf = r.attr_capacity ? attrs : nullptr;
        a.attr_buf_len = r.attr_capacity;
        answer(r.answer);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZymSplitSecretKey(&a), r.expected);
        EXPECT_EQ(captured_stdout(), r.printed);
        if (r.attr_capacity) EXPECT_EQ(a.attr_buf_len, r.attr_len_out);
    }
}

TEST_F(SplitRequests, AttestedCopyOfSessionKeysCarriesTheSessionBit) {
    for (uint8_t token : {0, 1}) {
        SCOPED_TRACE(token);
        // Room for the whole reply of 424 bytes, reply word included, and 256 bytes behind it.
        uint8_t attestation[424 + 256] = {};
        KeyGenArgs a = split_record(KEY_TYPE_AES, 16, 2);
        a.attrs.token = token;
        a.attestation = attestation;
        a.attestation_len = sizeof attestation;
        answer(split_reply({0x0100000B, 0x0100000C}));
        EXPECT_EQ(ZymSplitSecretKey(&a), 0u);
        // Only keys that are not token keys get the bit: 0x0100000B becomes 0x0102000B in the
        // attested copy when token is 0.
        uint64_t bit = token ? 0 : 0x20000;
        // The copy starts with the 4-byte reply word, so the first handle is at 4 + 20 = 24 and
        // the next ones follow at 32 and 40.
        EXPECT_EQ(get_be64(attestation + 24), 0x0100000B | bit);
        EXPECT_EQ(get_be64(attestation + 32), 0x0100000C | bit);
        EXPECT_EQ(get_be64(attestation + 40), 0u) << "empty places stay zero";
        // The handle in the caller's own array stays as the answer brought it; the bit belongs to
        // the attested copy alone.
        EXPECT_EQ(get_be64(reinterpret_cast<uint8_t *>(&handles_[0])), 0x0100000Bu);
        EXPECT_EQ(a.attestation_len, 424u + 256);
    }
}

// The exchanges read the host's public key from a file under the root and may write the HSM's key
// beside it, so each test gets its own directory tree.
class KekRequests : public HookTest {
  protected:
    // The base class is set up first. mkdir creates only the last part of a path, so the two
    // levels are made one after the other, and a failure ends the test before its body runs.
    void SetUp() override {
        HookTest::SetUp();
        ASSERT_EQ(mkdir((env_.root() + "/hsm").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((env_.root() + "/hsm/vtqx1").c_str(), 0700), 0);
    }
    std::string file(const std::string &name) { return env_.root() + "/hsm/vtqx1/" + name; }
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next call reads it.
    void put(const std::string &name, const Bytes &b) {
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()),
                   static_cast<std::streamsize>(b.size()));
    }
    // A file that cannot be opened reads as empty, so tests for a file that must not exist use
    // access() instead.
    Bytes read(const std::string &name) {
        std::ifstream in(file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static Captured kek_request(uint16_t opcode, const Bytes &block, const Bytes &key,
                                std::vector<uint32_t> outs) {
        // The word at byte 20 counts the 32-byte block and the key together, 332 for a key of 300,
        // while the two travel as separate inputs.
        return mgmt(opcode, 0x05000000,
                    {Layout(24).be32(12, 0x05000000).be32(20, size_of(key) + 32), block, key},
                    outs);
    }
    // The requests carry 0x05000000 for this session, and the files that belong to it end in _5.
    static constexpr uint32_t kKekSession = 0x45000000;  // device 1, partition 5
    SdkTestEnv env_;
};

TEST_F(KekRequests, EcExchangeReadsAndWritesThePartitionsFiles) {
    const Bytes pub = pattern(300, 0x20), block = pattern(32, 0x90), hsm_pub = pattern(180, 0x44);
    put("kek_pub_key.pem_5", pub);
    // A decoy for another partition: reading it instead would send 10 bytes where 300 are
    // expected.
    put("kek_pub_key.pem_4", pattern(10, 0));
    // The length at byte 12 covers both parts, 32 + 180 = 212. The first 32 bytes go to the
    // caller's buffer and the rest to the HSM key file.
    answer(reply_word(0, concat({Layout(16).be32(12, 32 + 180), pattern(32, 0x70), hsm_pub})));
    uint8_t out[32];
    ASSERT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0u);
    EXPECT_EQ(Bytes(out, out + 32), pattern(32, 0x70));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], kek_request(28, block, pub, {20, 32, 1024}));
    EXPECT_EQ(read("kek_hsm_pub_key.pem_5"), hsm_pub);
    struct stat st {};
    ASSERT_EQ(stat(file("kek_hsm_pub_key.pem_5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Rewritten over a world-readable file: still owner-only.
    ASSERT_EQ(chmod(file("kek_hsm_pub_key.pem_5").c_str(), 0644), 0);
    // This key is shorter than the one already in the file, 5 bytes against 180, so old bytes left
    // at the end would show in the comparison.
    answer(reply_word(0, concat({Layout(16).be32(12, 32 + 5), pattern(32, 0x70), pattern(5, 1)})));
    ASSERT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0u);
    EXPECT_EQ(read("kek_hsm_pub_key.pem_5"), pattern(5, 1));
    ASSERT_EQ(stat(file("kek_hsm_pub_key.pem_5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KekRequests, RsaAndPekAnswerIntoTheFirstBuffer) {
    const Bytes pub = pattern(450, 0x30), block = pattern(32, 1);
    put("kek_pub_key.pem_5", pub);
    put("pek_pub_key.pem_5", pub);
    uint8_t out[512];
    // 255 is one byte less than the 256 the answer brings in this mode, and the call refuses it
    // before it sends anything.
    uint32_t len = 255;
    EXPECT_EQ(Zym2GenKeyEncKeyNew(kKekSession, 1, block.data(), &len, out),
              kDeriveRequestsBadInput);
    EXPECT_TRUE(sent().empty());
    // The length works in both directions: going in it is the room in `out` and becomes the
    // announced output size, coming back it is the number of bytes written.
    len = sizeof out;
    answer(reply_word(0, concat({Layout(16).be32(12, 256), pattern(256, 9)})));
    EXPECT_EQ(Zym2GenKeyEncKeyNew(kKekSession, 1, block.data(), &len, out), 0u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(Bytes(out, out + 256), pattern(256, 9));
    // There are only two outputs in this mode, since there is no HSM key to receive; the mode that
    // writes the file announces a third one of 1024 bytes.
    EXPECT_EQ(sent().back(), kek_request(28, block, pub, {20, 512}));
    EXPECT_EQ(::access(file("kek_hsm_pub_key.pem_5").c_str(), F_OK), -1) << "mode 1 writes none";

    len = 300;
    answer(reply_word(0, concat({Layout(16).be32(12, 256), pattern(256, 3)})));
    // The password exchange reads the pek file and sends opcode 29; its body and its two outputs
    // have the same form as the RSA request above.
    EXPECT_EQ(Zym2GenPswdEncKey(kKekSession, block.data(), &len, out), 0u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(sent().back(), kek_request(29, block, pub, {20, 300}));
}

TEST_F(KekRequests, AnswerLengthsAndFileFaults) {
    const Bytes block = pattern(32, 1);
    uint8_t out[512];
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0x40000223u) << "no key file";
    // 1025 bytes are one too many for a key file. The 1024 written after these two refusals are
    // accepted, and the requests below go out with them.
    put("kek_pub_key.pem_5", Bytes(1025, 'k'));
    EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0x40000223u) << "above 1024";
    captured_stdout();
    EXPECT_TRUE(sent().empty());
    put("kek_pub_key.pem_5", Bytes(1024, 'k'));

    // A length whose part behind the 32 bytes exceeds the second buffer:
    // nothing is written.
    answer(reply_word(0, Layout(16).be32(12, 32 + 1025)));
    // The second part may take up to 1024 bytes; 32 + 1025 goes one past it.
    EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), kDeriveRequestsSmall);
    answer(reply_word(0, Layout(16).be32(12, 31)));
    // 31 does not even fill the 32-byte first part, so this length is refused as well.
    EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), kDeriveRequestsSmall);
    EXPECT_EQ(::access(file("kek_hsm_pub_key.pem_5").c_str(), F_OK), -1);
    len = 300;
    // One byte more than the 300 the caller has room for.
    answer(reply_word(0, Layout(16).be32(12, 301)));
    EXPECT_EQ(Zym2GenKeyEncKeyNew(kKekSession, 1, block.data(), &len, out), kDeriveRequestsSmall);
    // The answer is the reply word alone, and its code reaches the caller unchanged instead of an
    // error about the missing length.
    answer(reply_word(0x81));
    EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0x81u);

    // Common checks.
    uint8_t pk[8200] = {};
    // 31 is below what the common function accepts as room for the first output. The calls after
    // this one use 32, so that their refusals come from something else.
    len = 31;
    EXPECT_EQ(Zym2DeriveStandardKeyCommon(kKekSession, 29, 1, block.data(), pk, 10, out, &len,
                                          nullptr, nullptr),
              kDeriveRequestsBadInput);
    len = 32;
    // Mode 0 brings back an HSM key too, so it is refused when no second buffer is given for it.
    EXPECT_EQ(Zym2DeriveStandardKeyCommon(kKekSession, 28, 0, block.data(), pk, 10, out, &len,
                                          nullptr, nullptr),
              kDeriveRequestsBadInput);
    // The array behind `pk` is longer than 8137 bytes, so it is the length itself that is refused,
    // and with a code of its own.
    EXPECT_EQ(Zym2DeriveStandardKeyCommon(kKekSession, 29, 1, block.data(), pk, 8137, out, &len,
                                          nullptr, nullptr),
              0x40000232u);
    EXPECT_EQ(Zym2DeriveStandardKeyCommon(kKekSession, 29, 1, block.data(), nullptr, 10, out, &len,
                                          nullptr, nullptr),
              kDeriveRequestsBadInput);
    // The exchanges above have already sent requests with opcode 28, so the list need not be empty
    // here. What matters is that the refused calls with opcode 29 added none.
    EXPECT_TRUE(sent().empty() || sent().back().opcode != 29);
}

// An answer that brings less than its length names, with the sizes
// lowered as the transports do: the host's own public key, still in the
// buffer that the HSM's was to fill, is never written as the HSM's.
TEST_F(KekRequests, ShortAnswerWritesNoHsmKey) {
    const Bytes pub = pattern(300, 0x20), block = pattern(32, 0x90);
    put("kek_pub_key.pem_5", pub);
    log().lower_sizes = true;
    uint8_t out[32];
    // The answers grow step by step up to one that lacks a single byte: its length says 212, but
    // 32 + 179 = 211 bytes come.
    const std::vector<Answer> shorts = {
        Answer{},                                      // nothing at all
        reply_word(0),                                 // the word alone
        reply_word(0, Layout(16).be32(12, 32 + 180)),  // no key bytes
        reply_word(0, concat({Layout(16).be32(12, 32 + 180), pattern(32 + 179, 1)})),  // 1 short
    };
    for (const Answer &a : shorts) {
        answer(a);
        testing::internal::CaptureStdout();
        // A short answer has a code of its own, different from the one for a length that exceeds
        // the caller's room.
        EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0x44400085u);
        captured_stdout();
        EXPECT_EQ(::access(file("kek_hsm_pub_key.pem_5").c_str(), F_OK), -1);
    }
    // With the sizes still lowered, the complete answer passes, so the refusals above come from
    // the missing bytes alone. The file then holds what follows the first 32 bytes.
    const Bytes whole = pattern(32 + 180, 1);
    answer(reply_word(0, concat({Layout(16).be32(12, 32 + 180), whole})));
    EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0u);
    EXPECT_EQ(read("kek_hsm_pub_key.pem_5"), Bytes(whole.begin() + 32, whole.end()));
}

TEST_F(KekRequests, PathTooLong) {
    // Each step adds 11 characters until the root has at least 250. The directories are never
    // created, yet the code differs from the one for a missing key file, so the length is checked
    // before a file is opened.
    std::string deep = env_.root();
    while (deep.size() < 250) deep += "/dddddddddd";
    setenv("AW_ROOT", deep.c_str(), 1);
    uint8_t out[32];
    const Bytes block = pattern(32, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2GenKeyEncKey(kKekSession, block.data(), out), 0x44400084u);
    EXPECT_EQ(captured_stdout(), "Failed to copy directory path of the file.");
    // The environment belongs to the whole process, so the root is set back to the test's own
    // directory before the test ends.
    setenv("AW_ROOT", env_.root().c_str(), 1);
}

}  // namespace

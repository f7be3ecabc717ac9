// Finds, attributes, parked objects, sign, verify, ECDH, public-key export
// and FIPS random in the direct build, through a capturing hook: the bytes
// of every request, the refusals that send nothing, and what scripted
// replies decode into.
#include "capturing_hook.h"
#include "key_cases.h"

namespace {

using namespace cases;
using namespace keycases;

// Covers finding keys, reading and setting attributes, parking and unparking objects, signing,
// exporting public keys and fetching random bytes, with a hook in place of the HSM. Requests are
// compared with a shared case table, and a long table of bad arguments must leave the hook's
// record empty. The remaining tests queue scripted answers and check the return code along with
// the lengths, handles and buffers the caller gets. A recurring rule is that a length named by the
// HSM is checked against the caller's buffer before the call may report success. Calls that send
// several requests consume their answers in order.
constexpr StatusCode kKeyObjectRequestsBadInput = 0x4000021c;
constexpr StatusCode kTooBig = 0x40000232;
constexpr StatusCode kKeyObjectRequestsSmall = 0x4000020e;
constexpr StatusCode kKeyObjectRequestsPartial = 0x30000081;
constexpr StatusCode kKeyObjectRequestsTooSmall = 183;

class KeyObjectRequests : public HookTest {};

// The cases need no scripted answers, and the record is emptied before each so that exactly one
// request per call can be checked.
TEST_F(KeyObjectRequests, EachRequestCarriesItsLayout) {
    for (const KeyCase &c : key_object_cases()) {
        SCOPED_TRACE(c.name);
        sent().clear();
        EXPECT_EQ(c.call(nullptr), 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], c.expected);
    }
}

TEST_F(KeyObjectRequests, RefusedBeforeAnythingIsSent) {
    static const Bytes big = pattern(8300, 1);
    // 9000 bytes, so the oversized lengths below, up to 8161, still lie inside the array.
    static uint8_t buf[9000];
    static uint64_t handles[4];
    // These are shared between rows and used as in-out values, so a row that depends on an exact
    // length sets it again itself.
    static uint32_t count = 4, len = 64, att_len = 64 + 20 + 255;
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        StatusCode expected;
        // Null by default, which means the row does not check the output.
        const char *printed = nullptr;
    };
    // Starts from the default criteria and changes only what a row tests, so that the opcode, the
    // label, the class or the key type is the single reason for the refusal.
    auto find = [](uint16_t opcode, const char *label, uint32_t key_class, uint32_t key_type) {
        FindKeyArgs f{};
        default_search_criteria(&f.attrs);
        f.session = kSession;
        f.opcode = opcode;
        f.attrs.label = label;
        f.attrs.label_len = label ? static_cast<uint32_t>(strlen(label)) : 0;
        f.attrs.key_class = key_class;
        f.attrs.key_type = key_type;
        return ZymFindKey(&f);
    };
    // Some limits count several parts. Verify adds message and signature, so 8000 + 153 fails at
    // 8153 bytes just as signing 8153 bytes does. The two refused labels differ in case, and each
    // is tried with another opcode.
    const Row rows[] = {
        {"find record missing", [] { return ZymFindKey(nullptr); }, 129},
        {"find with opcode 23", [&] { return find(23, nullptr, ZYM2_ANY, ZYM2_ANY); }, 0x40000112},
        {"find label Private", [&] { return find(22, "Private", ZYM2_ANY, ZYM2_ANY); }, 0x40000231},
        {"find label PUBLIC", [&] { return find(205, "PUBLIC", ZYM2_ANY, ZYM2_ANY); }, 0x40000231},
        {"find class 5", [&] { return find(22, nullptr, 5, ZYM2_ANY); }, kKeyObjectRequestsBadInput,
         "Invalid key class 5 \n"},
        {"find key type 2", [&] { return find(22, nullptr, ZYM2_ANY, 2); },
         kKeyObjectRequestsBadInput, "Invalid key type 2 \n"},
        {"find without template",
         [] {
             return Zym2FindKeyFromIndexAsCountTemplate(kSession, 0, 0, nullptr, 0, 0, handles,
                                                        &count, nullptr, nullptr, nullptr);
         },
         kKeyObjectRequestsBadInput},
        {"find without count",
         [] {
             return Zym2FindKeyFromIndexAsCountTemplate(kSession, 0, 0, big.data(), 8, 1, handles,
                                                        nullptr, nullptr, nullptr, nullptr);
         },
         kKeyObjectRequestsBadInput},
        {"find template of 8161 bytes",
         [] {
             return Zym2FindKeyFromIndexAsCountTemplate(kSession, 0, 0, big.data(), 8161, 1,
                                                        handles, &count, nullptr, nullptr, nullptr);
         },
         kTooBig},
        {"find with an invalid caller's template",
         [] { return Zym2FindKeyPkcs(kSession, 0, big.data(), 12, handles, &count); },
         kKeyObjectRequestsBadInput},
        {"find all from 102400",
         [] { return Zym2FindAllKeysFromIndex(kSession, 102400, 0, handles, nullptr, &count); },
         kKeyObjectRequestsBadInput},
        {"find all without count",
         [] { return Zym2FindAllKeysFromIndex(kSession, 0, 0, handles, nullptr, nullptr); },
         kKeyObjectRequestsBadInput},
        {"attribute check-value flag 2",
         [] {
             return Zym2GetAttributeWithFlags(kSession, 5, 0, 0, buf, &len, nullptr, nullptr,
                                              nullptr, 2);
         },
         kKeyObjectRequestsBadInput},
        {"attribute without length", [] { return Zym2GetAttribute(kSession, 5, 0, buf, nullptr); },
         kKeyObjectRequestsBadInput},
        {"all attributes without length",
         [] { return Zym2GetAllAttributes(kSession, 5, buf, nullptr); },
         kKeyObjectRequestsBadInput},
        {"attestation without its length",
         [] { return Zym2GetAttribute2(kSession, 5, 0, buf, &len, buf, nullptr, nullptr); },
         kKeyObjectRequestsBadInput, "Attestation Buffer empty"},
        // 20 + 64 bytes of answer need 340 bytes with the attestation.
        {"attestation buffer of 339 bytes",
         [] {
             // The attestation buffer must take the 20-byte reply, the value and 256 bytes of
             // attestation: 20 + 64 + 256 = 340, one more than it has.
             len = 64;
             att_len = 339;
             static uint8_t value[64];
             return Zym2GetAttribute2(kSession, 5, 0, value, &len, buf, &att_len, nullptr);
         },
         kKeyObjectRequestsSmall, "Buffer is too small"},
        {"answer above 8744 bytes before the attestation",
         [] {
             // The reply and the value make 20 + 8725 = 8745, one above the limit. The attestation
             // buffer of 9001 bytes is exactly 20 + 8725 + 256, so its size cannot be the cause.
             len = 8725;
             att_len = 9001;
             static uint8_t value[8725], attested[9001];
             return Zym2GetAttribute2(kSession, 5, 0, value, &len, attested, &att_len, nullptr);
         },
         kTooBig, "Response length is too large"},
        {"export RSA key without length",
         [] { return Zym2ExportRSAPublicKeyPlain(kSession, 5, buf, nullptr, buf); },
         kKeyObjectRequestsBadInput},
        {"export RSA key without exponent buffer",
         [] { return Zym2ExportRSAPublicKeyPlain(kSession, 5, buf, &len, nullptr); },
         kKeyObjectRequestsBadInput},
        {"park record missing", [] { return ZymParkObject(nullptr); }, kKeyObjectRequestsBadInput},
        {"park without buffer",
         [] {
             // The empty initializer leaves the buffer pointer null, and the length alone does not
             // help.
             ParkObjectArgs a{};
             a.object_len = 100;
             return ZymParkObject(&a);
         },
         kKeyObjectRequestsBadInput},
        {"park into 19 bytes",
         [] {
             ParkObjectArgs a{};
             a.object = buf;
             // Parking writes a 20-byte reply in front of the object, so 19 bytes cannot hold even
             // that.
             a.object_len = 19;
             return ZymParkObject(&a);
         },
         kKeyObjectRequestsBadInput},
        {"unpark of 0 bytes",
         [] {
             // The length stays 0 from the initializer while the buffer is valid.
             ParkObjectArgs a{};
             a.object = buf;
             return ZymUnparkObject(&a);
         },
         kKeyObjectRequestsBadInput},
        {"unpark under object number 102400",
         [] {
             ParkObjectArgs a{};
             a.object = buf;
             a.object_len = 100;
             // 0x19000 is 102400, the first object number refused; for unparking the handle is an
             // input as well.
             a.handle = 0x19000;
             return ZymUnparkObject(&a);
         },
         kKeyObjectRequestsBadInput},
        {"unpark of 8149 bytes",
         [] {
             ParkObjectArgs a{};
             a.object = buf;
             a.object_len = 8149;
             return ZymUnparkObject(&a);
         },
         kTooBig},
        {"sign without message", [] { return Zym2Sign(kSession, nullptr, 8, buf, &len, 5, 6); },
         kKeyObjectRequestsBadInput},
        {"sign without signature length",
         [] { return Zym2Sign(kSession, buf, 8, buf, nullptr, 5, 6); }, kKeyObjectRequestsBadInput},
        {"sign 8153 bytes", [] { return Zym2Sign(kSession, buf, 8153, buf, &len, 5, 6); }, kTooBig},
        {"verify without signature", [] { return Zym2Verify(kSession, buf, 8, nullptr, 8, 5, 6); },
         kKeyObjectRequestsBadInput},
        {"verify 8000 + 153 bytes", [] { return Zym2Verify(kSession, buf, 8000, buf, 153, 5, 6); },
         kTooBig},
        {"ECDH without peer key", [] { return Zym2Ecdh(kSession, nullptr, 0, 5, 0, 0); },
         kKeyObjectRequestsBadInput},
        {"ECDH peer key of 8161 bytes", [] { return Zym2Ecdh(kSession, buf, 8161, 5, 0, 0); },
         kTooBig},
        {"export without length", [] { return Zym2ExportPublicKey(kSession, 5, buf, nullptr); },
         kKeyObjectRequestsBadInput},
        {"FIPS random without buffer", [] { return Zym2GenerateFipsRandom(kSession, nullptr, 16); },
         0x40000102, "rand can't be NULL."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.call(), r.expected);
        // The capture is ended before the checks, so that the next row can start its own.
        std::string out = captured_stdout();
        if (r.printed) EXPECT_NE(out.find(r.printed), std::string::npos) << out;
        EXPECT_TRUE(sent().empty());
    }
}

// Passes criteria as plain arguments and takes the resulting template apart again. In the request
// the body comes first, then a header with the entry count and byte size, then the entries.
TEST_F(KeyObjectRequests, FindTemplateFromCriteria) {
    static uint32_t sessions[1] = {0xC1000007};
    static const uint16_t users[2] = {3, 4};
    static const uint8_t modulus[256] = {0xC5};
    uint64_t handles[4];
    uint32_t count = 4;
    EXPECT_EQ(Zym2FindKey(kSession, 0, KEY_CLASS_PUBLIC, KEY_TYPE_RSA, 1, sessions, 1, users, 2,
                          reinterpret_cast<const uint8_t *>("id7"), 3, "lab", 3, modulus, 256,
                          0xA1B2C3, handles, &count),
              0u);
    ASSERT_EQ(sent().size(), 1u);
    std::map<uint32_t, Bytes> e = entries_of(sent()[0].inputs.at(2));
    // Numeric criteria travel as decimal text with a newline, while label and id are copied as
    // they are.
    EXPECT_EQ(e[OBJ_ATTR_CLASS], text("2\n"));
    EXPECT_EQ(e[OBJ_ATTR_KEY_TYPE], text("0\n"));
    EXPECT_EQ(e[OBJ_ATTR_TOKEN], text("1\n"));
    EXPECT_EQ(e[OBJ_ATTR_LABEL], text("lab"));
    EXPECT_EQ(e[OBJ_ATTR_ID], text("id7"));
    EXPECT_EQ(e[OBJ_ATTR_MODULUS].size(), 256u) << "the modulus length is given in bytes";
    // A check value given as a number travels as 8 big-endian bytes.
    EXPECT_EQ(e[OBJ_ATTR_KCV], (Bytes{0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3}));
    // Looked up with count because the index operator would create an empty entry. A criterion the
    // caller did not give must be absent, not sent with a default value.
    EXPECT_EQ(e.count(OBJ_ATTR_EXTRACTABLE), 0u);
    EXPECT_EQ(sent()[0].inputs.at(1),
              template_header(static_cast<uint32_t>(entry_count(sent()[0].inputs.at(2))),
                              static_cast<uint32_t>(sent()[0].inputs.at(2).size())));

    // The record form sends the low 32 bits of its start.
    FindKeyArgs f{};
    default_search_criteria(&f.attrs);
    f.session = kSession;
    f.opcode = 191;
    // More than 32 bits: of 0x500000009 only the 9 is sent, although the field in the request is
    // 64 bits wide.
    f.start_index = 0x500000009;
    EXPECT_EQ(ZymFindKey(&f), 0u);
    EXPECT_EQ(get_be64(sent().back().inputs[0].data()), 9u);
    // The template built for the request is not left in the caller's record.
    EXPECT_EQ(f.template_bytes, nullptr);
}

TEST_F(KeyObjectRequests, FindReturnsHandlesAndCounts) {
    // Builds a find reply with the number of matches at byte 12 and n handles of 8 bytes each from
    // byte 20. Matches and handles are separate arguments, so a reply can report more keys than it
    // carries.
    auto reply = [](uint32_t word, uint32_t found, uint32_t n) {
        Layout l(20 + 8 * n);
        l.be32(12, found);
        for (uint32_t i = 0; i < n; ++i) l.be64(20 + 8 * i, 0x08000000 + i);
        return reply_word(word, l);
    };
    const Bytes &t = find_template();
    auto find = [&](uint64_t *handles, uint32_t *count) {
        return Zym2FindKeyFromIndexAsCountTemplate(kSession, 0, 0, t.data(),
                                                   static_cast<uint32_t>(t.size()), 2, handles,
                                                   count, nullptr, nullptr, nullptr);
    };
    uint64_t handles[10] = {};
    // 25 keys match, 10 fit: 183, the count stays, ten handles in host order.
    uint32_t count = 10;
    answer(reply(kKeyObjectRequestsTooSmall, 25, 10));
    EXPECT_EQ(find(handles, &count), kKeyObjectRequestsTooSmall);
    // The count stays at the 10 handles delivered; the total of 25 is not passed on, so the caller
    // learns only that there are more.
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(handles[0], 0x08000000u);
    EXPECT_EQ(handles[9], 0x08000009u);
    // Three found: the count becomes 3.
    count = 10;
    answer(reply(0, 3, 3));
    EXPECT_EQ(find(handles, &count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(handles[2], 0x08000002u);
    // Without handles only the number found.
    count = 0;
    answer(reply(0, 25, 0));
    // The null handle pointer makes the call report the total, in contrast to a capacity of 0 with
    // a pointer.
    EXPECT_EQ(find(nullptr, &count), 0u);
    EXPECT_EQ(count, 25u);
    // Handles with a capacity of 0: a count-only request that leaves the count.
    answer(reply(0, 25, 0));
    count = 0;
    EXPECT_EQ(find(handles, &count), 0u);
    EXPECT_EQ(count, 0u);
    // Only the 24-byte reply is requested, with no room for handles.
    EXPECT_EQ(sent().back().outputs, (std::vector<uint32_t>{24}));
    // A failure leaves the count.
    count = 10;
    answer(reply(0x81, 2, 0));
    EXPECT_EQ(find(handles, &count), 0x81u);
    EXPECT_EQ(count, 10u);
}

TEST_F(KeyObjectRequests, FindAllSplitsHandlesAndFlags) {
    // Each record is 9 bytes, a handle and then its flag byte. Record 1 starts at 20 + 9 = 29 and
    // has its flag at 37, so the call has to separate them into two arrays.
    auto reply = [](uint32_t word, uint32_t found, uint32_t n) {
        Layout l(20 + 9 * n);
        l.be32(12, found);
        for (uint32_t i = 0; i < n; ++i)
            l.be64(20 + 9 * i, 0x10000 + i).u8(28 + 9 * i, static_cast<uint8_t>(0xF0 + i));
        return reply_word(word, l);
    };
    uint64_t handles[980] = {};
    uint8_t flags[980] = {};
    // More than one request can ask for: the output is limited to 980 records, 980 * 9 = 8820
    // bytes, which is also why the arrays have 980 elements.
    uint32_t count = 2000;
    answer(reply(0, 2, 2));
    EXPECT_EQ(Zym2FindAllKeysFromIndex(kSession, 0, 0, handles, flags, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(handles[1], 0x10001u);
    EXPECT_EQ(flags[1], 0xF1);
    EXPECT_EQ(sent().back().outputs, (std::vector<uint32_t>{24, 8820}));

    // More keys than room: 183 and the count stays; flags alone are fine.
    count = 3;
    answer(reply(kKeyObjectRequestsTooSmall, 50, 3));
    // Without a handle array the flags must still be taken from the right place in each 9-byte
    // record.
    EXPECT_EQ(Zym2FindAllKeysFromIndexAsCount(kSession, 0, 0, nullptr, flags, &count),
              kKeyObjectRequestsTooSmall);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(flags[2], 0xF2);

    answer(reply(0, 77, 0));
    // This form has no arrays at all and returns the number found.
    EXPECT_EQ(Zym2FindAllKeys(kSession, 0, &count), 0u);
    EXPECT_EQ(count, 77u);
}

TEST_F(KeyObjectRequests, AttributeLengths) {
    uint8_t value[8] = {};
    uint32_t len = sizeof value;
    // The value's length is at byte 12 and the value itself starts at 16.
    answer(reply_word(0, Layout(16 + 5).be32(12, 5).text(16, "2048\n")));
    EXPECT_EQ(Zym2GetAttribute(kSession, 5, OBJ_ATTR_MODULUS_BITS, value, &len), 0u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(Bytes(value, value + 5), text("2048\n"));

    // A value longer than the buffer: 0x4000020e and its length; 183 stays.
    len = 4;
    answer(reply_word(0, Layout(16 + 4).be32(12, 300)));
    EXPECT_EQ(Zym2GetAttribute(kSession, 5, OBJ_ATTR_MODULUS, value, &len),
              kKeyObjectRequestsSmall);
    EXPECT_EQ(len, 300u);
    len = 4;
    // The same reply with 183 in its word: the HSM's own code wins over the one the length check
    // would give, and the length is reported either way.
    answer(reply_word(kKeyObjectRequestsTooSmall, Layout(16 + 4).be32(12, 300)));
    EXPECT_EQ(Zym2GetAttribute(kSession, 5, OBJ_ATTR_MODULUS, value, &len),
              kKeyObjectRequestsTooSmall);
    EXPECT_EQ(len, 300u);
    // The length alone.
    len = 0;
    answer(reply_word(0, Layout(16).be32(12, 256)));
    EXPECT_EQ(Zym2GetAttribute(kSession, 5, OBJ_ATTR_MODULUS, nullptr, &len), 0u);
    EXPECT_EQ(len, 256u);
    // A failed read leaves it.
    len = 8;
    answer(reply_word(0x81, Layout(16).be32(12, 256)));
    // The reply names 256, but with an error word that length is not taken over.
    EXPECT_EQ(Zym2GetAttribute(kSession, 5, OBJ_ATTR_MODULUS, value, &len), 0x81u);
    EXPECT_EQ(len, 8u);
}

// The caller's buffer holds the template only, while the length counts the 20-byte reply as well.
// A template of 90 bytes is therefore reported as 110.
TEST_F(KeyObjectRequests, AllAttributesTooSmallReportsSizePlus20) {
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    answer(reply_word(0, Layout(16 + 16).be32(12, 90)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, buf, &len), kKeyObjectRequestsSmall);
    // 16 is the caller's buffer size and 90 the template size from the reply.
    EXPECT_EQ(captured_stdout(), "16 size 2 90\n");
    EXPECT_EQ(len, 110u);
    // The same with 183 from the HSM: 183 stays.
    len = sizeof buf;
    answer(reply_word(kKeyObjectRequestsTooSmall, Layout(16 + 16).be32(12, 90)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, buf, &len), kKeyObjectRequestsTooSmall);
    captured_stdout();
    EXPECT_EQ(len, 110u);
    // A size query, and a template that fits.
    len = 0;
    answer(reply_word(0, Layout(16).be32(12, 90)));
    EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, nullptr, &len), 0u);
    EXPECT_EQ(len, 110u);
    len = sizeof buf;
    answer(reply_word(0, Layout(16 + 16).be32(12, 16)));
    EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, buf, &len), 0u);
    // The offset applies to a read that fits as well: 16 bytes are in the buffer, but the length
    // says 36.
    EXPECT_EQ(len, 36u);
}

// A size near 4 GiB must neither wrap the length reported (size + 20) to a
// small one nor have a caller allocate it: no answer carries more than
// its 16-bit lengths name.
TEST_F(KeyObjectRequests, AllAttributesSizeBeyondAnyAnswerIsRefused) {
    uint8_t buf[16];
    // Added to 20 in 32 bits, the first size would wrap to 4 and the second to 19. The third makes
    // 0x10000, the first total a 16-bit length cannot name.
    for (uint32_t size : {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFu - 19}) {
        SCOPED_TRACE(size);
        uint32_t len = 0;
        answer(reply_word(0, Layout(16).be32(12, size)));
        testing::internal::CaptureStdout();
        EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, nullptr, &len), 0x44400085u);
        captured_stdout();
        // The length stays 0, so a caller that ignores the code does not allocate by a bogus size.
        EXPECT_EQ(len, 0u);
        len = sizeof buf;
        answer(reply_word(0, Layout(16).be32(12, size)));
        testing::internal::CaptureStdout();
        EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, buf, &len), 0x44400085u);
        captured_stdout();
    }
    // The largest an answer can carry is still a size.
    uint32_t len = 0;
    // Together with the 20 bytes this is exactly 0xFFFF, one below the smallest refused size.
    answer(reply_word(0, Layout(16).be32(12, 0xFFFFu - 20)));
    EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, nullptr, &len), 0u);
    EXPECT_EQ(len, 0xFFFFu);
}

// A buffer of 64 KiB or more is named as the most the 16-bit fields hold,
// never as its low bits (none, for 64 KiB).
TEST_F(KeyObjectRequests, AllAttributesBufferAbove64KibIsNamedAsTheMost) {
    // The low 16 bits of this size are 0, so plain truncation would ask for no template bytes at
    // all.
    static uint8_t buf[0x10000];
    uint32_t len = sizeof buf;
    answer(reply_word(0, Layout(16 + 16).be32(12, 16)));
    EXPECT_EQ(Zym2GetAllAttributes(kSession, 5, buf, &len), 0u);
    ASSERT_EQ(sent().size(), 1u);
    // The two outputs add up to 20 + 65515 = 65535, which is the total expected in the header.
    EXPECT_EQ(sent()[0].outputs, (std::vector<uint32_t>{20, 0xFFFF - 20}));
    EXPECT_EQ(sent()[0].rlen, 0xFFFF);
    EXPECT_EQ(len, 36u);
}

// The answer to one attribute read, with the text's length in front: "31\n" goes out with length
// 3. Setting an attribute consumes two of these before its own answer.
Answer attribute_value(const std::string &v) {
    return reply_word(0,
                      Layout(16 + v.size()).be32(12, static_cast<uint32_t>(v.size())).text(16, v));
}

TEST_F(KeyObjectRequests, SetAttributeChecksTheKeyFirst) {
    const Bytes label = entry(OBJ_ATTR_LABEL, "new");
    const uint32_t label_len = static_cast<uint32_t>(label.size());
    // The key's class and type are read through the attribute request.
    answer(attribute_value("4\n"));
    answer(attribute_value("31\n"));
    answer(Answer{0, kKeyObjectRequestsPartial, Layout(16)});
    uint32_t id = 0;
    EXPECT_EQ(Zym2SetAttribute2(kSession, 0x18000005, 1, label.data(), label_len, nullptr, &id), 0u)
        << "partial success gives the reply word";
    ASSERT_EQ(sent().size(), 3u);
    // The attribute number is at byte 32 of the request body, which shows that the class is asked
    // for before the key type.
    EXPECT_EQ(sent()[0].opcode, 19);
    EXPECT_EQ(get_be32(sent()[0].inputs[0].data() + 32), uint32_t{OBJ_ATTR_CLASS});
    EXPECT_EQ(get_be32(sent()[1].inputs[0].data() + 32), uint32_t{OBJ_ATTR_KEY_TYPE});
    EXPECT_EQ(sent()[2],
              with_key(mgmt(21, kMasked,
                            {Layout(32).be32(12, kMasked).be32(16, 0x400).be64(24, 0x18000005),
                             Layout(8).be32(0, 1).be32(4, label_len), label},
                            {16}),
                       0x18000005));
    EXPECT_EQ(id, log().ids.back());

    // A key whose class cannot be read: that code, and nothing is set.
    sent().clear();
    // The first read fails, so the key type is not asked for either and the record holds one
    // request.
    answer(reply_word(0xA0));
    EXPECT_EQ(Zym2SetAttribute(kSession, 5, 1, label.data(), label_len), 0xA0u);
    EXPECT_EQ(sent().size(), 1u);

    // A template of 8153 bytes passes the check and is refused.
    Bytes long_label = entry(OBJ_ATTR_LABEL, std::string(8145, 'x'));
    sent().clear();
    answer(attribute_value("4\n"));
    answer(attribute_value("31\n"));
    EXPECT_EQ(Zym2SetAttribute(kSession, 5, 1, long_label.data(),
                               static_cast<uint32_t>(long_label.size())),
              kTooBig);
    // Both reads went out and the set did not: the size is judged only after the key has been
    // checked.
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(KeyObjectRequests, ExportRsaKeyReadsExponentThenModulus) {
    uint8_t exponent[4] = {}, modulus[256] = {};
    uint32_t len = sizeof modulus;
    // The exponent bytes 1, 0, 1 are 65537, the usual RSA exponent.
    answer(reply_word(0, Layout(16 + 3).be32(12, 3).put(16, {1, 0, 1})));
    answer(reply_word(0, Layout(16 + 256).be32(12, 256).u8(16, 0xC5)));
    EXPECT_EQ(Zym2ExportRSAPublicKeyPlain(kSession, 5, modulus, &len, exponent), 0u);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(get_be32(sent()[0].inputs[0].data() + 32), 0x122u);
    // The exponent has no length argument, so the call always asks for 4 bytes and the caller's
    // buffer must have room for them.
    EXPECT_EQ(sent()[0].outputs, (std::vector<uint32_t>{20, 4}));
    EXPECT_EQ(get_be32(sent()[1].inputs[0].data() + 32), 0x120u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(modulus[0], 0xC5);
    EXPECT_EQ(exponent[2], 1);
}

// A park answer: the 20-byte reply (offset at 4-5, the length at 12-15
// and 16-19) and the parked object.
Answer park_answer(uint32_t word, uint32_t len, const Bytes &object) {
    // reply_word puts 4 bytes in front, so offset 0 here is byte 4 of the answer, and the two
    // lengths written at 8 and 12 end up at 12 and 16.
    Layout reply(16);
    reply.be16(0, 20).be32(8, len).be32(12, len);
    Answer a = reply_word(word, reply);
    // The object follows the 20-byte reply directly, where the offset field points.
    a.payload.insert(a.payload.end(), object.begin(), object.end());
    return a;
}

TEST_F(KeyObjectRequests, ParkLeavesReplyAndObjectInTheBuffer) {
    std::vector<uint8_t> buf(600, 0xEE);
    const Bytes object = pattern(120, 0x40);
    ParkObjectArgs a{};
    a.session = kSession;
    a.handle = 5;
    a.second_handle = 4;
    a.object = buf.data();
    a.object_len = 600;
    answer(park_answer(0, 120, object));
    EXPECT_EQ(ZymParkObject(&a), 0u);
    // The length goes in as the whole buffer's size and comes back as the object's size without
    // the 20 bytes before it.
    EXPECT_EQ(a.object_len, 120u);
    // The call overwrites the session in the record with its masked form, so the record is not the
    // same afterwards.
    EXPECT_EQ(a.session, kMasked);
    uint16_t offset = get_be16(buf.data() + 4);
    EXPECT_EQ(offset, 20);
    EXPECT_EQ(Bytes(buf.begin() + offset, buf.begin() + offset + 120), object);
    EXPECT_EQ(a.request_id, static_cast<int32_t>(log().ids.back()));

    // A refusal leaves the size; a length past the buffer is no success.
    a.object_len = 600;
    answer(park_answer(0x81, 120, {}));
    EXPECT_EQ(ZymParkObject(&a), 0x81u);
    EXPECT_EQ(a.object_len, 600u);
    // One byte too many: 20 + 581 = 601 for a buffer of 600. The answer carries only the 580 bytes
    // that fit, as a real one cut to the buffer would.
    answer(park_answer(0, 581, pattern(580, 1)));
    EXPECT_EQ(ZymParkObject(&a), kKeyObjectRequestsSmall);
    EXPECT_EQ(a.object_len, 600u);
}

TEST_F(KeyObjectRequests, ParkWithAttestationCopiesReplyObjectAndAttestation) {
    std::vector<uint8_t> buf(600), attested(600 + 256, 0xEE);
    const Bytes object = pattern(120, 0x40), attestation = pattern(256, 0x90);
    ParkObjectArgs a{};
    a.session = kSession;
    a.handle = 5;
    a.object = buf.data();
    a.object_len = 600;
    a.attestation = attested.data();
    a.attestation_len = static_cast<uint32_t>(attested.size());
    // Reply, object and attestation follow each other without a gap, so the attestation starts at
    // 20 + 120 = 140.
    Answer answer_ = park_answer(0, 120, object);
    answer_.payload.insert(answer_.payload.end(), attestation.begin(), attestation.end());
    answer(answer_);
    EXPECT_EQ(ZymParkObject(&a), 0u);
    // The length becomes the bytes copied, 396, and no longer the capacity of 856.
    EXPECT_EQ(a.attestation_len, 20u + 120 + 256);
    EXPECT_EQ(Bytes(attested.begin(), attested.begin() + 20), Bytes(buf.begin(), buf.begin() + 20));
    EXPECT_EQ(Bytes(attested.begin() + 20, attested.begin() + 140), object);
    EXPECT_EQ(Bytes(attested.begin() + 140, attested.begin() + 396), attestation);
    EXPECT_EQ(a.object_len, 120u);
}

// Mended: the parked length comes from the HSM; the copy into the caller's
// attestation buffer is refused before anything is copied when the reply,
// that length and the attestation would pass the buffer's end.
TEST_F(KeyObjectRequests, ParkedLengthBeyondTheAttestationBufferIsRefused) {
    std::vector<uint8_t> buf(600);
    // Exactly the 600 bytes of outputs and 256 of attestation.
    std::vector<uint8_t> attested(856, 0xEE);
    ParkObjectArgs a{};
    a.session = kSession;
    a.handle = 5;
    a.object = buf.data();
    a.object_len = 600;
    a.attestation = attested.data();
    a.attestation_len = 856;
    // Reply, named length and attestation would need 20 + 600 + 256 = 876 bytes, 20 more than the
    // buffer has.
    answer(park_answer(0, 600, pattern(580, 1)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZymParkObject(&a), kKeyObjectRequestsSmall);
    captured_stdout();
    // The caller's size is kept on refusal, so it is not mistaken for a count of copied bytes.
    EXPECT_EQ(a.attestation_len, 856u);
    EXPECT_EQ(Bytes(attested.begin(), attested.begin() + 600), Bytes(600, 0xEE))
        << "nothing copied in front of the attestation";
}

// Unlike inserting a masked object, unparking stores the handle from the reply even when the HSM
// refuses. A caller must therefore look at the code before using the handle and cannot expect its
// old value, 7 here, to survive.
TEST_F(KeyObjectRequests, UnparkWritesTheHandleWhateverTheResult) {
    static const Bytes object = pattern(100, 1);
    struct Row {
        const char *name;
        Answer answer;
        StatusCode expected;
    };
    const Row rows[] = {
        {"success", reply_word(0, Layout(20).be64(12, 0x18000042)), 0},
        {"refused", reply_word(0x201, Layout(20).be64(12, 0x18000042)), 0x201},
        {"partial: the reply word",
         Answer{0, kKeyObjectRequestsPartial, Layout(24).be64(16, 0x18000042)}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ParkObjectArgs a{};
        a.session = kSession;
        a.handle = 7;
        // The record's pointer is not const because parking writes through the same field;
        // unparking is given the object as input.
        a.object = const_cast<uint8_t *>(object.data());
        a.object_len = 100;
        answer(r.answer);
        EXPECT_EQ(ZymUnparkObject(&a), r.expected);
        EXPECT_EQ(a.handle, 0x18000042u);
    }

    // With an attestation: the reply and the attestation behind it.
    std::vector<uint8_t> attested(400, 0xEE);
    ParkObjectArgs a{};
    a.session = kSession;
    a.object = const_cast<uint8_t *>(object.data());
    a.object_len = 100;
    a.attestation = attested.data();
    a.attestation_len = 400;
    Answer with = reply_word(0, Layout(20).be64(12, 0x2A));
    Bytes attestation = pattern(256, 0x90);
    with.payload.insert(with.payload.end(), attestation.begin(), attestation.end());
    answer(with);
    EXPECT_EQ(ZymUnparkObject(&a), 0u);
    // The 24-byte reply and 256 bytes of attestation.
    EXPECT_EQ(a.attestation_len, 280u);
    EXPECT_EQ(get_be64(attested.data() + 16), 0x2Au);
    EXPECT_EQ(Bytes(attested.begin() + 24, attested.begin() + 280), attestation);
    // The byte right behind the copy is still the marker, so nothing was written past the reported
    // length.
    EXPECT_EQ(attested[280], 0xEE);
}

TEST_F(KeyObjectRequests, AttributeAttestationCopiesEveryOutput) {
    uint8_t value[8] = {};
    uint32_t len = sizeof value;
    std::vector<uint8_t> attested(300, 0xEE);
    uint32_t att_len = 300;
    // The value is 2 bytes long, but the answer fills the 8 bytes that were asked for.
    Answer a = reply_word(0, Layout(16 + 8).be32(12, 2).text(16, "4\n"));
    Bytes attestation = pattern(256, 0x90);
    a.payload.insert(a.payload.end(), attestation.begin(), attestation.end());
    answer(a);
    EXPECT_EQ(Zym2GetAttribute2(kSession, 5, OBJ_ATTR_CLASS, value, &len, attested.data(), &att_len,
                                nullptr),
              0u);
    EXPECT_EQ(len, 2u);
    // The whole 8-byte value area is copied, not just the 2 bytes used, so the attestation begins
    // at 28 and not at 22. Closing that gap would change the bytes the caller receives.
    EXPECT_EQ(att_len, 20u + 8 + 256);
    EXPECT_EQ(get_be32(attested.data() + 16), 2u);
    EXPECT_EQ(Bytes(attested.begin() + 20, attested.begin() + 22), text("4\n"));
    EXPECT_EQ(Bytes(attested.begin() + 28, attested.begin() + 284), attestation);
}

TEST_F(KeyObjectRequests, SignAndExportReportTheirLengths) {
    uint8_t sig[64];
    uint32_t len = sizeof sig;
    // For signing and export the length is at byte 8 and the data starts at 12, four bytes earlier
    // than in an attribute reply.
    answer(reply_word(0, Layout(12 + 64).be32(8, 64)));
    EXPECT_EQ(Zym2RsaSign(kSession, sig, 32, sig, &len, 5), 0u);
    EXPECT_EQ(len, 64u);
    len = 8;
    // With 183 the length is still taken over, so the caller learns that it needs 256 bytes.
    answer(reply_word(kKeyObjectRequestsTooSmall, Layout(12 + 8).be32(8, 256)));
    EXPECT_EQ(Zym2EcdsaSign(kSession, sig, 32, sig, &len, 5), kKeyObjectRequestsTooSmall);
    EXPECT_EQ(len, 256u);
    len = 64;
    answer(reply_word(0x81, Layout(12).be32(8, 256)));
    EXPECT_EQ(Zym2DsaSign(kSession, sig, 32, sig, &len, 5), 0x81u);
    // Any other error leaves the capacity as it was, although the reply names 256.
    EXPECT_EQ(len, 64u);

    len = 0;
    answer(reply_word(0, Layout(12).be32(8, 294)));
    EXPECT_EQ(Zym2ExportPublicKey(kSession, 5, nullptr, &len), 0u);
    EXPECT_EQ(len, 294u);
}

// A length the HSM names beyond the caller's buffer is no success: the
// caller would read past its buffer. The length still tells what is needed.
TEST_F(KeyObjectRequests, SignatureOrKeyLongerThanTheBufferIsNoSuccess) {
    uint8_t sig[64];
    uint32_t len = 16;
    // The reply reports success with 64 bytes while only 16 could be delivered.
    answer(reply_word(0, Layout(12 + 16).be32(8, 64)));
    EXPECT_EQ(Zym2RsaSign(kSession, sig, 32, sig, &len, 5), kKeyObjectRequestsSmall);
    EXPECT_EQ(len, 64u);
    len = 16;
    // The boundary: a length equal to the buffer is a success, so the check must not refuse
    // equality.
    answer(reply_word(0, Layout(12 + 16).be32(8, 16)));
    EXPECT_EQ(Zym2EcdsaSign(kSession, sig, 32, sig, &len, 5), 0u);
    EXPECT_EQ(len, 16u);

    uint8_t key[32];
    len = sizeof key;
    answer(reply_word(0, Layout(12 + 32).be32(8, 294)));
    EXPECT_EQ(Zym2ExportPublicKey(kSession, 5, key, &len), kKeyObjectRequestsSmall);
    EXPECT_EQ(len, 294u);
    len = sizeof key;
    answer(reply_word(0, Layout(12 + 32).be32(8, 32)));
    EXPECT_EQ(Zym2ExportPublicKey(kSession, 5, key, &len), 0u);
    EXPECT_EQ(len, 32u);
}

// A longer request is split, here 20000 into 8000 + 8000 + 4000, and each piece is written behind
// the one before.
TEST_F(KeyObjectRequests, FipsRandomInPiecesOf8000) {
    std::vector<uint8_t> buf(20000, 0);
    // The usual answer serves calls for which nothing is queued, so the three pieces need no
    // script.
    log().usual = Answer{0, 0, Bytes(8000, 0x5A)};
    EXPECT_EQ(Zym2GenerateFipsRandom(kSession, buf.data(), 20000), 0u);
    ASSERT_EQ(sent().size(), 3u);
    for (const Captured &c : sent()) {
        EXPECT_EQ(c.opcode, 5);
        EXPECT_EQ(c.req_class, 2);
        EXPECT_TRUE(c.inputs.empty());
    }
    EXPECT_EQ(sent()[0].outputs, (std::vector<uint32_t>{8000}));
    EXPECT_EQ(sent()[1].outputs, (std::vector<uint32_t>{8000}));
    EXPECT_EQ(sent()[2].outputs, (std::vector<uint32_t>{4000}));
    // The last byte shows that the shorter third piece reached the end of the buffer.
    EXPECT_EQ(buf[19999], 0x5A);

    // A failed third piece zeroes the 16000 bytes fetched before it.
    sent().clear();
    // Clears the bytes of the first run. The first two pieces then write 0x5A, so zeros found
    // afterwards come from the cleanup.
    std::fill(buf.begin(), buf.end(), 0);
    answer(Answer{0, 0, Bytes(8000, 0x5A)});
    answer(Answer{0, 0, Bytes(8000, 0x5A)});
    answer(Answer{0, 0x40000045, Bytes(4000, 0x5A)});
    EXPECT_EQ(Zym2GenerateFipsRandom(kSession, buf.data(), 20000), 0x40000045u);
    EXPECT_EQ(sent().size(), 3u);
    // Only the pieces fetched before the failure are counted; the test makes no statement about
    // the last 4000 bytes.
    EXPECT_EQ(std::count(buf.begin(), buf.begin() + 16000, 0), 16000);
    // One piece for a length up to 8000.
    sent().clear();
    // Exactly the piece size: no empty second request may follow. The queue is used up by now, so
    // the usual answer applies again.
    EXPECT_EQ(Zym2GenerateFipsRandom(kSession, buf.data(), 8000), 0u);
    EXPECT_EQ(sent().size(), 1u);
}

}  // namespace

// Certificate sub-commands (class 9) and the cloning stages in the direct
// build, through a capturing hook: the bytes and the param words of every
// request, the refusals that send nothing, and the lengths the HSM returns,
// which never pass the caller's buffer.
#include <cstring>

#include "hook_tables.h"
#include "zym2_certs.h"

namespace {

using namespace cases;

// Runs the certificate and cloning calls against a hook that stands in for the HSM, so that a test
// can see the request and choose the reply. cert_cases pairs calls with the request they must
// produce, built by cert, ta_block and clone_body; a second table holds calls that must be turned
// down before sending. The later tests pass a reply to answer ahead of the call it is meant for,
// then check the result, the caller's length and the buffer. That length is both input and output,
// so its value on entry matters as much as the one left behind.
constexpr uint32_t kCertRequestsPartition = 1;  // bits 29-24 of kSession
constexpr StatusCode kCertRequestsBadInput = 0x4000021c;
constexpr StatusCode kCertRequestsTooSmall = 0x4000020e;
// Output buffers are filled with this value before a call; a byte beyond the stated capacity that
// no longer holds it has been overwritten.
constexpr uint8_t kCertRequestsGuard = 0xEE;

class CertRequests : public HookTest {};

// Builds the expected request of class 9 on top of mgmt: `in` lists the input blocks in sending
// order, `out` the sizes of the output blocks. The two params are int so that -1 can mean "keep
// what mgmt set", while 0 stays a value that can be expected, as in the validation cases.
Captured cert(uint16_t sub, uint32_t handle, std::vector<Bytes> in, std::vector<uint32_t> out,
              int param1 = -1, int param2 = -1) {
    Captured c = mgmt(sub, handle, std::move(in), std::move(out), 9);
    if (param1 >= 0) c.param1 = static_cast<uint16_t>(param1);
    if (param2 >= 0) c.param2 = static_cast<uint16_t>(param2);
    return c;
}

// One big-endian word, used mostly as the length that goes ahead of a block of variable size.
Bytes be32(uint32_t v) {
    return Layout(4).be32(0, v);
}

// The 8-byte trust anchor block, sent after a word holding its length, 8. Only storing fills in
// the version; getting and removing send 0 there.
Bytes ta_block(uint32_t slot, uint32_t version) {
    return Layout(8).be32(0, slot).be32(4, version);
}

// The 28-byte block at the head of the cloning requests. data_len counts the peer's data only: an
// extra block follows with its own length word, so a call with 100 bytes of data and 10 extra
// bytes still has 100 here. The 28 bytes count towards the 8192-byte input limit tested further
// down.
Bytes clone_body(uint32_t partition, uint32_t data_len) {
    return Layout(28).be32(12, kMasked).be32(16, partition).be32(20, data_len);
}

std::vector<Case> cert_cases() {
    // Static, because the lambdas capture nothing and run after this function has returned. The
    // cases share `len`, so a lambda whose call depends on it sets it first.
    static uint8_t buf[4096], out64[64];
    static uint32_t len, version;
    static const Bytes pem = pattern(50, 0x30), data = pattern(100, 0x40);
    static const Bytes random = pattern(64, 0x50), chain2 = pattern(30, 0x60);
    static const Bytes extra = pattern(10, 0x70);
    std::vector<Case> v;
    // The request offers a fixed 20-byte reply block and then the caller's capacity, here 100. The
    // certificate's length goes to offset 20 of the body and the one-byte argument 7 to offset 24.
    v.push_back(
        {"peer certificate verify",
         [](void *) {
             len = 100;
             return Zym2CertAuthPeerCertVerify(kSession, pem.data(), 50, 7, buf, &len);
         },
         cert(0, kMasked, {Layout(28).be32(12, kMasked).be32(20, 50).u8(24, 7), pem}, {20, 100})});
    // The handle is 0 in the expected request although the caller passes kSession, and the body
    // carries no session either.
    v.push_back({"secure boot: no session",
                 [](void *) { return Zym2CertAuthSecureBoot(kSession, data.data(), 100); },
                 cert(1, 0, {Layout(24).be32(16, 100), data}, {16})});
    v.push_back({"store an HSM certificate",
                 [](void *) { return Zym2StoreCert(kSession, 8, pem.data(), 50); },
                 cert(2, kMasked, {pem}, {}, -1, 8)});
    // The trust anchor block goes ahead of the certificate; Zym2StoreCert above sends the
    // certificate alone. In both, the owner travels in param2.
    v.push_back({"store a trust anchor",
                 [](void *) { return Zym2StoreCert2(kSession, 128, pem.data(), 50, 2, 7); },
                 cert(2, kMasked, {be32(8), ta_block(2, 7), pem}, {}, -1, 128)});
    v.push_back({"certificate request",
                 [](void *) {
                     len = 300;
                     return Zym2GetCertReq(kSession, 2, buf, &len);
                 },
                 cert(3, kMasked, {}, {4, 300}, -1, 2)});
    v.push_back({"get a certificate",
                 [](void *) {
                     len = 4096;
                     return Zym2GetCert(kSession, 16, buf, &len);
                 },
                 cert(4, kMasked, {}, {4, 4096}, 0, 16)});
    // The flags value 3 reaches param1 unchanged for type 2. For type 8 the flag with value 2 is
    // refused, as the table of refusals shows.
    v.push_back({"get the HSM certificate with flags bit 1",
                 [](void *) {
                     len = 4096;
                     GetCertArgs a{kSession, 2, buf, &len, 3};
                     return Zym2GetCertWithArgs(&a);
                 },
                 cert(4, kMasked, {}, {4, 4096}, 3, 2)});
    // Two words come back before the data, the length and the version, hence three outputs. The
    // version in the request is 0 because the caller is asking for it.
    v.push_back({"get a trust anchor",
                 [](void *) {
                     len = 2000;
                     return Zym2GetCert2(kSession, 128, buf, &len, 1, &version);
                 },
                 cert(4, kMasked, {be32(8), ta_block(1, 0)}, {4, 4, 2000}, 0, 128)});
    v.push_back({"source random", [](void *) { return Zym2GetSourceRandom(kSession, 4, out64); },
                 cert(5, kMasked, {}, {64}, 4)});
    // A missing certificate still sends its length word, 0, and an empty block. Without a
    // key-exchange buffer no output is requested, whatever `len` holds.
    v.push_back({"validate without options",
                 [](void *) {
                     len = 77;
                     return Zym2ValidateCert(kSession, 0, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                             nullptr, &len);
                 },
                 cert(6, kMasked, {be32(0), {}}, {}, 0, 0)});
    // param2 is a bit mask of the optional parts present: the peer random, the chain, the own
    // random and the key-exchange output, four bits that make 15 together. The peer random has a
    // fixed size of 64 bytes and so goes without a length word, unlike the certificate and the
    // chain.
    v.push_back({"validate with everything",
                 [](void *) {
                     len = 200;
                     return Zym2ValidateCert(kSession, 3, pem.data(), 50, random.data(),
                                             chain2.data(), 30, out64, buf, &len);
                 },
                 cert(6, kMasked, {be32(50), pem, random, be32(30), chain2}, {64, 4, 200}, 3, 15)});
    // The peer random alone gives mask 1. A missing chain leaves out its length word too, where a
    // missing certificate would still send a zero.
    v.push_back({"validate with the peer random only",
                 [](void *) {
                     return Zym2ValidateCert(kSession, 0, pem.data(), 50, random.data(), nullptr, 0,
                                             nullptr, nullptr, nullptr);
                 },
                 cert(6, kMasked, {be32(50), pem, random}, {}, 0, 1)});
    v.push_back({"source key exchange",
                 [](void *) {
                     len = 100;
                     return Zym2SourceKeyExchange(kSession, 1, buf, &len);
                 },
                 cert(7, kMasked, {}, {4, 100}, 1)});
    v.push_back({"target key exchange",
                 [](void *) { return Zym2TargetKeyExchange(kSession, 2, data.data(), 100); },
                 cert(8, kMasked, {data}, {}, 2)});
    v.push_back({"remove a trust anchor", [](void *) { return Zym2RemoveCert(kSession, 128, 2); },
                 cert(9, kMasked, {be32(8), ta_block(2, 0)}, {}, -1, 128)});

    // The call has no partition argument, so the value comes from bits 29-24 of the session
    // handle, here 1. The variants with a 2 in their name take it from the caller instead.
    v.push_back({"clone source init: partition from the handle",
                 [](void *) {
                     len = 2048;
                     return Zym2CloneSourceInit(kSession, buf, &len);
                 },
                 mgmt(80, kMasked, {clone_body(kCertRequestsPartition, 0)}, {20, 2048})});
    // The data length in the body stays 0, since the 10 extra bytes are announced by their own
    // word.
    v.push_back({"clone source init with an extra block",
                 [](void *) {
                     len = 2048;
                     return Zym2Clone2SourceInit(kSession, 5, extra.data(), 10, buf, &len);
                 },
                 mgmt(80, kMasked, {clone_body(5, 0), be32(10), extra}, {20, 2048})});
    v.push_back({"clone target init",
                 [](void *) {
                     len = 2048;
                     return Zym2CloneTargetInit(kSession, data.data(), 100, buf, &len);
                 },
                 mgmt(81, kMasked, {clone_body(kCertRequestsPartition, 100), data}, {20, 2048})});
    v.push_back({"clone target init with partition and extra block",
                 [](void *) {
                     len = 2048;
                     return Zym2Clone2TargetInit(kSession, 3, data.data(), 100, extra.data(), 10,
                                                 buf, &len);
                 },
                 mgmt(81, kMasked, {clone_body(3, 100), data, be32(10), extra}, {20, 2048})});
    v.push_back({"clone source stage 1",
                 [](void *) {
                     len = 2048;
                     return Zym2CloneSourceStage1(kSession, data.data(), 100, buf, &len);
                 },
                 mgmt(82, kMasked, {clone_body(kCertRequestsPartition, 100), data}, {20, 2048})});
    v.push_back({"clone source stage 1 of partition 2",
                 [](void *) {
                     len = 2048;
                     return Zym2Clone2SourceStage1(kSession, 2, data.data(), 100, buf, &len);
                 },
                 mgmt(82, kMasked, {clone_body(2, 100), data}, {20, 2048})});
    // A capacity of 0 drops the second output block although a buffer is passed; the next case
    // does the same with a null buffer.
    v.push_back({"clone target stage 1 with length 0: no second output",
                 [](void *) {
                     len = 0;
                     return Zym2CloneTargetStage1(kSession, data.data(), 100, buf, &len);
                 },
                 mgmt(83, kMasked, {clone_body(kCertRequestsPartition, 100), data}, {20})});
    v.push_back({"clone target stage 1 of partition 4",
                 [](void *) {
                     len = 0;
                     return Zym2Clone2TargetStage1(kSession, 4, data.data(), 100, nullptr, &len);
                 },
                 mgmt(83, kMasked, {clone_body(4, 100), data}, {20})});
    return v;
}

TEST_F(CertRequests, EachRequestCarriesItsLayout) {
    expect_layouts(cert_cases());
}

// For owner 128 the slots 0 and 3 are refused, and so is version 0 when storing; the other owners
// tried must have slot 0 and no version. These rule violations give 129, while missing pointers
// mostly give kCertRequestsBadInput. The last column is the text printed along with the refusal.
TEST_F(CertRequests, RefusedBeforeAnythingIsSent) {
    static uint8_t buf[64];
    static uint32_t len = 64, version;
    // Longer than the largest length passed below, 8193, so that no call is given a length beyond
    // the array.
    static const Bytes big = pattern(8200, 1);
    expect_refused({
        {"store owner 1", [] { return Zym2StoreCert(kSession, 1, buf, 8); }, 129, ""},
        {"store owner 16", [] { return Zym2StoreCert(kSession, 16, buf, 8); }, 129, ""},
        {"store in slot 3", [] { return Zym2StoreCert2(kSession, 128, buf, 8, 3, 1); }, 129, ""},
        {"store a trust anchor in slot 0",
         [] { return Zym2StoreCert2(kSession, 128, buf, 8, 0, 1); }, 129, ""},
        {"store a trust anchor of version 0",
         [] { return Zym2StoreCert2(kSession, 128, buf, 8, 1, 0); }, 129, ""},
        {"store a partition certificate in slot 1",
         [] { return Zym2StoreCert2(kSession, 8, buf, 8, 1, 0); }, 129, ""},
        {"store a partition certificate with a version",
         [] { return Zym2StoreCert2(kSession, 8, buf, 8, 0, 1); }, 129, ""},
        {"store without certificate", [] { return Zym2StoreCert(kSession, 8, nullptr, 8); },
         kCertRequestsBadInput, ""},
        {"get the partition certificate with flags bit 1",
         [] {
             // Flags value 2 with type 8; the same bit is accepted with type 2 in cert_cases.
             GetCertArgs a{kSession, 8, buf, &len, 2};
             return Zym2GetCertWithArgs(&a);
         },
         129, ""},
        {"get type 3", [] { return Zym2GetCert(kSession, 3, buf, &len); }, 129, ""},
        {"get type 256", [] { return Zym2GetCert(kSession, 256, buf, &len); }, 129, ""},
        {"get a trust anchor from slot 0",
         [] { return Zym2GetCert2(kSession, 128, buf, &len, 0, &version); }, 129, ""},
        {"get a trust anchor without version out",
         [] { return Zym2GetCert2(kSession, 128, buf, &len, 1, nullptr); }, 129, ""},
        {"get the HSM certificate from slot 1",
         [] { return Zym2GetCert2(kSession, 2, buf, &len, 1, nullptr); }, 129, ""},
        {"get the HSM certificate with a version out",
         [] { return Zym2GetCert2(kSession, 2, buf, &len, 0, &version); }, 129, ""},
        {"get without buffer", [] { return Zym2GetCert(kSession, 2, nullptr, &len); }, 0x40000206,
         "Invalid certificate "},
        {"get without record", [] { return Zym2GetCertWithArgs(nullptr); }, 0x40000206, ""},
        {"remove owner 8", [] { return Zym2RemoveCert(kSession, 8, 1); }, 129, ""},
        {"remove slot 0", [] { return Zym2RemoveCert(kSession, 128, 0); }, 129, ""},
        {"remove slot 3", [] { return Zym2RemoveCert(kSession, 128, 3); }, 129, ""},
        {"certificate request for subject 4", [] { return Zym2GetCertReq(kSession, 4, buf, &len); },
         129, "\n\tCert Subject is neither PARTITION nor HSM for GET_CERT_REQ command"},
        {"certificate request without length",
         [] { return Zym2GetCertReq(kSession, 8, buf, nullptr); }, kCertRequestsBadInput, ""},
        {"peer verify of an empty certificate",
         [] { return Zym2CertAuthPeerCertVerify(kSession, buf, 0, 0, buf, &len); },
         kCertRequestsBadInput, ""},
        {"peer verify without output",
         [] { return Zym2CertAuthPeerCertVerify(kSession, buf, 8, 0, nullptr, &len); },
         kCertRequestsBadInput, ""},
        {"secure boot with NULL data", [] { return Zym2CertAuthSecureBoot(0, nullptr, 8); },
         kCertRequestsBadInput, ""},
        {"source random without buffer", [] { return Zym2GetSourceRandom(kSession, 0, nullptr); },
         kCertRequestsBadInput, ""},
        {"validate a NULL certificate of 8 bytes",
         [] {
             // A null certificate is refused only with a length other than 0; null with length 0
             // is a valid call and appears in cert_cases.
             return Zym2ValidateCert(kSession, 0, nullptr, 8, nullptr, nullptr, 0, nullptr, nullptr,
                                     nullptr);
         },
         kCertRequestsBadInput,
         "Invalid input for pTargetCert parameter with ulTargetCertLen 8 \n"},
        {"validate with a key-exchange buffer but no length",
         [] {
             // Without a length pointer the capacity of the key-exchange buffer is unknown, so the
             // call cannot go ahead.
             return Zym2ValidateCert(kSession, 0, buf, 8, nullptr, nullptr, 0, nullptr, buf,
                                     nullptr);
         },
         kCertRequestsBadInput, "Invalid input for pulSourceKeyExchangeLen parameter "},
        {"source key exchange without buffer",
         [] { return Zym2SourceKeyExchange(kSession, 0, nullptr, &len); }, kCertRequestsBadInput,
         ""},
        {"target key exchange without data",
         [] { return Zym2TargetKeyExchange(kSession, 0, nullptr, 8); }, kCertRequestsBadInput, ""},
        {"clone without length", [] { return Zym2CloneSourceInit(kSession, buf, nullptr); }, 129,
         ""},
        {"clone with 8193 bytes of data",
         [] { return Zym2CloneTargetInit(kSession, big.data(), 8193, buf, &len); }, 0x40000232, ""},
        {"clone with more than 8192 input bytes in all",
         [] { return Zym2CloneSourceStage1(kSession, big.data(), 8165, buf, &len); }, 0x40000232,
         ""},
    });
    // The largest clone input still goes.
    EXPECT_EQ(Zym2CloneSourceStage1(kSession, big.data(), 8164, buf, &len), 0u);
    // 8164 bytes of data and the 28-byte body make exactly 8192; the refused 8165 would make 8193.
    // One captured request confirms that this call did go out.
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CertRequests, CloneLengths) {
    struct Row {
        const char *name;
        // `word` is the result inside the reply and `status` the one beside it; `returned` is the
        // length the reply states and `capacity` the caller's length on entry.
        uint32_t word, status, returned, capacity;
        StatusCode expected;
        uint32_t len_after;
    };
    // Besides success, two results update the caller's length: a reply too long for the buffer,
    // and the HSM's own 183, so that the caller learns the size needed. Other refusals leave it at
    // 64 even though the reply states 65.
    const Row rows[] = {
        {"fits", 0, 0, 40, 64, 0, 40},
        {"exactly", 0, 0, 64, 64, 0, 64},
        {"longer than the buffer", 0, 0, 65, 64, kCertRequestsTooSmall, 65},
        {"caller's length 0", 0, 0, 20, 0, kCertRequestsTooSmall, 20},
        {"the HSM's 183", 183, 0, 65, 64, 183, 65},
        {"refused by the HSM", 0xA0, 0, 65, 64, 0xA0, 64},
        {"refused in the status", 0, 0xA1, 65, 64, 0xA1, 64},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> out(r.capacity + 16, kCertRequestsGuard);
        uint32_t len = r.capacity;
        // reply_word puts a 4-byte word in front, so offset 12 here is offset 16 of the 20-byte
        // reply block.
        Answer a = reply_word(r.word, Layout(16).be32(12, r.returned));
        a.status = r.status;
        // The reply brings 16 bytes more than the buffer can take, so a copy that ignored the
        // capacity would reach the guard bytes. With 64 and a stated 65, 80 bytes are on offer.
        Bytes blob = pattern(r.capacity + 16, 1);
        a.payload.insert(a.payload.end(), blob.begin(), blob.end());
        answer(a);
        EXPECT_EQ(Zym2CloneSourceInit(kSession, out.data(), &len), r.expected);
        EXPECT_EQ(len, r.len_after);
        for (size_t i = r.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], kCertRequestsGuard);
    }
}

// Every length the HSM returns into the caller's length, one above the
// buffer and exactly the buffer.
TEST_F(CertRequests, ReturnedLengthsNeverPassTheBuffer) {
    constexpr uint32_t kCap = 16;
    struct Form {
        const char *name;
        // The answer for a returned length `n`, and the call.
        std::function<Answer(uint32_t n)> answer;
        std::function<StatusCode(uint8_t *buf, uint32_t *len)> call;
    };
    // The shape shared by the calls that return one length word and then the data. The data is 32
    // bytes long whatever `n` says, so a copy has enough to run past the 16-byte capacity.
    auto word_then_data = [](uint32_t n) {
        Answer a;
        a.payload = Layout(4).be32(0, n);
        Bytes d = pattern(kCap + 16, 1);
        a.payload.insert(a.payload.end(), d.begin(), d.end());
        return a;
    };
    static uint32_t version;
    const Form forms[] = {
        {"peer verify",
         [](uint32_t n) {
             // Offset 8 becomes 12 once the reply word is in front, the place where
             // LengthsBeyondWhatArrivedFail writes it directly.
             Answer a = reply_word(0, Layout(16).be32(8, n));
             Bytes d = pattern(kCap + 16, 1);
             a.payload.insert(a.payload.end(), d.begin(), d.end());
             return a;
         },
         [](uint8_t *b, uint32_t *l) {
             static const Bytes c = pattern(8, 1);
             return Zym2CertAuthPeerCertVerify(kSession, c.data(), 8, 0, b, l);
         }},
        {"certificate request", word_then_data,
         [](uint8_t *b, uint32_t *l) { return Zym2GetCertReq(kSession, 8, b, l); }},
        {"get certificate", word_then_data,
         [](uint8_t *b, uint32_t *l) { return Zym2GetCert(kSession, 8, b, l); }},
        {"get trust anchor",
         [](uint32_t n) {
             Answer a;
             // The second word is the version, so the data starts at offset 8 and not at 4 as in
             // word_then_data.
             a.payload = Layout(8).be32(0, n).be32(4, 3);
             Bytes d = pattern(kCap + 16, 1);
             a.payload.insert(a.payload.end(), d.begin(), d.end());
             return a;
         },
         [](uint8_t *b, uint32_t *l) { return Zym2GetCert2(kSession, 128, b, l, 1, &version); }},
        {"source key exchange", word_then_data,
         [](uint8_t *b, uint32_t *l) { return Zym2SourceKeyExchange(kSession, 0, b, l); }},
        {"validation's key exchange", word_then_data,
         [](uint8_t *b, uint32_t *l) {
             // No own random is asked for, so the reply starts with the length word; in
             // DecodedOutputs 64 random bytes come first.
             return Zym2ValidateCert(kSession, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, b, l);
         }},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> buf(kCap + 16, kCertRequestsGuard);
        uint32_t len = kCap;
        // A stated 17 against a capacity of 16 must fail, report 17 and leave the guard bytes
        // alone.
        answer(f.answer(kCap + 1));
        EXPECT_EQ(f.call(buf.data(), &len), kCertRequestsTooSmall);
        EXPECT_EQ(len, kCap + 1);
        for (size_t i = kCap; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], kCertRequestsGuard) << "written past";

        // The failed call left 17 in `len`; without the reset the second call would claim more
        // room than is being tested.
        len = kCap;
        answer(f.answer(kCap));
        EXPECT_EQ(f.call(buf.data(), &len), 0u);
        EXPECT_EQ(len, kCap);
        // The exact fit fills the buffer to its last byte, with the first 16 bytes of the longer
        // data in the reply.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + kCap), pattern(kCap, 1));
    }
}

// A length within the caller's buffer that claims more than the answer
// brought fails, and the caller's length stays: its buffer's old bytes
// must not pass for a certificate or a cloning blob.
TEST_F(CertRequests, LengthsBeyondWhatArrivedFail) {
    // The claimed 80 fits the capacity of 100, so the too-small check cannot trigger; only the
    // comparison with the 10 bytes that arrived can make the call fail.
    constexpr uint32_t kCap = 100, kClaimed = 80, kArrived = 10;
    constexpr StatusCode kShort = 0x44400085;
    struct Form {
        const char *name;
        Bytes head;  // the outputs before the data
        std::function<StatusCode(uint8_t *buf, uint32_t *len)> call;
    };
    static uint32_t version;
    static const Bytes peer = pattern(8, 1);
    const Form forms[] = {
        {"peer verify", Layout(20).be32(12, kClaimed),
         [](uint8_t *b, uint32_t *l) {
             return Zym2CertAuthPeerCertVerify(kSession, peer.data(), 8, 0, b, l);
         }},
        {"certificate request", be32(kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2GetCertReq(kSession, 8, b, l); }},
        {"get certificate", be32(kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2GetCert(kSession, 8, b, l); }},
        {"get trust anchor", Layout(8).be32(0, kClaimed).be32(4, 3),
         [](uint8_t *b, uint32_t *l) { return Zym2GetCert2(kSession, 128, b, l, 1, &version); }},
        {"source key exchange", be32(kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2SourceKeyExchange(kSession, 0, b, l); }},
        {"validation's key exchange", be32(kClaimed),
         [](uint8_t *b, uint32_t *l) {
             return Zym2ValidateCert(kSession, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, b, l);
         }},
        {"cloning stage", Layout(20).be32(16, kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2CloneSourceInit(kSession, b, l); }},
    };
    // The test depends on this flag. DecodedOutputs does not set it, and there a trust anchor that
    // claims 10 bytes and brings none is accepted.
    log().lower_sizes = true;
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> buf(kCap, kCertRequestsGuard);
        uint32_t len = kCap;
        Answer a;
        a.payload = f.head;
        Bytes d = pattern(kArrived, 1);
        a.payload.insert(a.payload.end(), d.begin(), d.end());
        answer(a);
        testing::internal::CaptureStdout();
        EXPECT_EQ(f.call(buf.data(), &len), kShort);
        // The printed text is collected before the second half of the loop, so it belongs to the
        // failed call alone.
        EXPECT_NE(captured_stdout().find("arrived"), std::string::npos);
        EXPECT_EQ(len, kCap);

        // The same head with the full 80 bytes must succeed, which ties the failure above to the
        // missing bytes. `len` needs no reset, as the failed call left it at 100.
        a.payload = f.head;
        d = pattern(kClaimed, 1);
        a.payload.insert(a.payload.end(), d.begin(), d.end());
        answer(a);
        EXPECT_EQ(f.call(buf.data(), &len), 0u);
        EXPECT_EQ(len, kClaimed);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + kClaimed), pattern(kClaimed, 1));
    }
    // No buffer handed over: the length is only a size, nothing is stale.
    uint32_t len = kCap;
    Answer a;
    // The reply has only its 20-byte head and no data at all. With a null buffer the claimed 80 is
    // still reported with result 0, although a real buffer would have made this fail.
    a.payload = Layout(20).be32(16, kClaimed);
    answer(a);
    EXPECT_EQ(Zym2CloneSourceInit(kSession, nullptr, &len), 0u);
    EXPECT_EQ(len, kClaimed);
}

TEST_F(CertRequests, DecodedOutputs) {
    // A trust anchor's version.
    uint8_t buf[64];
    uint32_t len = 64, version = 0;
    Answer a;
    // The first word is the length and the second the version; 10 and 7 differ, so swapping them
    // would show.
    a.payload = Layout(8).be32(0, 10).be32(4, 7);
    answer(a);
    EXPECT_EQ(Zym2GetCert2(kSession, 128, buf, &len, 2, &version), 0u);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(version, 7u);

    // Validation: the own random and the key-exchange data.
    uint8_t random[64], kx[32];
    uint32_t kx_len = 32;
    Answer v;
    // The reply follows the order of the requested outputs: 64 bytes of own random, the length
    // word, then the 20 bytes of key-exchange data.
    v.payload = pattern(64, 0x11);
    Bytes tail = Layout(4).be32(0, 20);
    v.payload.insert(v.payload.end(), tail.begin(), tail.end());
    Bytes data = pattern(20, 0x22);
    v.payload.insert(v.payload.end(), data.begin(), data.end());
    answer(v);
    EXPECT_EQ(Zym2ValidateCert(kSession, 0, buf, 8, buf, nullptr, 0, random, kx, &kx_len), 0u);
    EXPECT_EQ(Bytes(random, random + 64), pattern(64, 0x11));
    EXPECT_EQ(kx_len, 20u);
    EXPECT_EQ(Bytes(kx, kx + 20), data);

    // Without a key-exchange buffer the length becomes 0; a refusal keeps it.
    kx_len = 32;
    EXPECT_EQ(Zym2ValidateCert(kSession, 0, buf, 8, nullptr, nullptr, 0, nullptr, nullptr, &kx_len),
              0u);
    EXPECT_EQ(kx_len, 0u);
    kx_len = 32;
    // A refusal must not be mistaken for "no data": the result 0x90 is passed on and the length
    // stays 32, where the successful call above set it to 0.
    answer(Answer{0, 0x90, {}});
    EXPECT_EQ(Zym2ValidateCert(kSession, 0, buf, 8, nullptr, nullptr, 0, nullptr, kx, &kx_len),
              0x90u);
    EXPECT_EQ(kx_len, 32u);

    // Results: the calls that read no reply word, and those that do.
    answer(reply_word(0x33));
    EXPECT_EQ(Zym2TargetKeyExchange(kSession, 0, buf, 8), 0u);
    answer(reply_word(0x34));
    EXPECT_EQ(Zym2CertAuthSecureBoot(0, buf, 8), 0x34u);
    // The 0x35 is carried in the status and not in a reply word, and reaches the caller even from
    // a call that requests no output.
    answer(Answer{0, 0x35, {}});
    EXPECT_EQ(Zym2StoreCert(kSession, 2, buf, 8), 0x35u);
}

}  // namespace

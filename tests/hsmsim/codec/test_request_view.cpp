// The simulator's normaliser and request-body parsers alone: a plain body
// from the SDK's serialiser becomes the same view an e2e packet gives, bodies
// that do not describe themselves are refused, and the login and
// user-authorization bodies are read at the offsets of the request tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "command_bodies.h"
#include "msg_codec.h"
#include "request_view.h"

namespace {

using hsmsim::Bytes;

// A plain message of `req` as the SDK's serialiser writes it.
hsmsim::Message serialise(ApiRequest req) {
    SerializeSpec spec{};
    spec.inconn = ~uint64_t{0};
    uint8_t *msg = nullptr;
    size_t len = 0;
    // EXPECT is used because a fatal gtest assertion cannot appear in a function that returns a
    // value. The null check below then hands back an empty message.
    EXPECT_EQ(zym2_serialize_request(&req, &spec, &msg, &len), 0u);
    hsmsim::Message m;
    if (!msg) return m;
    m.hdr = hsmsim::decode_header(msg);
    // The body begins after the 56-byte message header, so offsets into m.body in the tests count
    // from there.
    m.body.assign(msg + 56, msg + len);
    // The serialiser hands the buffer over to its caller, which must release it with free once the
    // bytes are copied.
    std::free(msg);
    return m;
}

// The request points into the fixture's own arrays, so a copied Fixture would still refer to the
// first one. The lengths agree with the buffers: dlen 8 is 5 + 3 and rlen 64 is 16 + 48. Tests
// that need a mismatch change one of them afterwards.
struct Fixture {
    uint8_t a[5] = {1, 2, 3, 4, 5}, b[3] = {6, 7, 8}, o1[16] = {}, o2[48] = {};
    ApiRequest req{};
    Fixture() {
        req.in_ptr[0] = a;
        req.in_size[0] = 5;
        req.in_ptr[1] = b;
        req.in_size[1] = 3;
        req.out_ptr[0] = o1;
        req.out_size[0] = 16;
        req.out_ptr[1] = o2;
        req.out_size[1] = 48;
        req.n_in = req.n_out = 2;
        req.opcode = 4;
        req.req_class = 2;
        req.param1 = 7;
        req.param2 = 9;
        req.dlen = 8;
        req.rlen = 64;
        // The top two bits are set on purpose; the view must show 0x01234567.
        req.sess_handle = 0xC1234567;
        req.context = 0x1400;
        req.key_handle = 77;
    }
};

TEST(RequestView, PlainBodyGivesTheInputsEndToEnd) {
    Fixture f;
    hsmsim::Message m = serialise(f.req);
    hsmsim::RequestView v;
    Bytes data;
    std::string why;
    ASSERT_TRUE(hsmsim::normalise_plain(m.hdr, m.body, &v, &data, &why)) << why;
    EXPECT_EQ(data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(v.e2e);
    EXPECT_EQ(v.req_class, 2);
    EXPECT_EQ(v.opcode, 4);
    EXPECT_EQ(v.param1, 7);
    EXPECT_EQ(v.param2, 9);
    EXPECT_EQ(v.dlen, 8);
    EXPECT_EQ(v.rlen, 64);
    EXPECT_EQ(v.context, 0x1400u);
    EXPECT_EQ(v.key_handle, 77u);
    EXPECT_EQ(v.session, 0x01234567u) << "device bits cleared";

    hsmsim::PacketHeader p;
    p.session = 0x01234567;
    p.req_class = 2;
    p.rlen = 64;
    p.opcode = 4;
    p.param1 = 7;
    p.param2 = 9;
    p.dlen = 8;
    p.context = 0x1400;
    // The key handle is passed beside the packet header, and the session is given with its top
    // bits already clear. Apart from the e2e flag, the two routes must agree in every field
    // compared below.
    hsmsim::RequestView e = hsmsim::view_of_packet(m.hdr, p, 77);
    EXPECT_TRUE(e.e2e);
    EXPECT_EQ(std::make_tuple(e.req_class, e.opcode, e.param1, e.param2, e.dlen, e.rlen, e.context,
                              e.key_handle, e.session),
              std::make_tuple(v.req_class, v.opcode, v.param1, v.param2, v.dlen, v.rlen, v.context,
                              v.key_handle, v.session));
}

TEST(RequestView, BodiesThatDoNotDescribeThemselvesAreRefused) {
    struct Row {
        const char *what;
        void (*change)(hsmsim::Message &);
        // Text the reason must contain, so that a body refused for some other cause still fails
        // the test.
        const char *says;
    } rows[] = {
        {"dlen above the inputs", [](hsmsim::Message &m) { m.body[8] = 9; }, "dlen 9"},
        {"rlen below the outputs", [](hsmsim::Message &m) { m.body[10] = 63; }, "rlen 63"},
        {"class of another message type", [](hsmsim::Message &m) { m.hdr.msg_type = 'V'; },
         "request class 2"},
        {"an input cut short", [](hsmsim::Message &m) { m.body.pop_back(); }, "body length"},
        {"an output descriptor among the inputs", [](hsmsim::Message &m) { m.body[40 + 6] = 1; },
         "wrong direction"},
        {"descriptors missing", [](hsmsim::Message &m) { m.body.resize(44); },
         "descriptors missing"},
        {"no request part", [](hsmsim::Message &m) { m.body.resize(39); }, "request part"},
    };
    // The message is serialised anew for each row, so one change is in force at a time. Bytes 8
    // and 10 are the low bytes of dlen and rlen. The request part is 40 bytes: a size of 39 cuts
    // into it, while 44 leaves it whole with only four bytes of descriptors.
    for (const Row &r : rows) {
        Fixture f;
        hsmsim::Message m = serialise(f.req);
        r.change(m);
        hsmsim::RequestView v;
        Bytes data;
        std::string why;
        EXPECT_FALSE(hsmsim::normalise_plain(m.hdr, m.body, &v, &data, &why)) << r.what;
        EXPECT_NE(why.find(r.says), std::string::npos) << r.what << ": " << why;
    }
}

// Engine requests may ask back more than their outputs hold (a probe, a
// multiplication without y); no request may ask back less.
TEST(cryptoRequestView, EngineRequestsMayAskForMoreThanTheirOutputs) {
    for (uint16_t cls : {1, 4, 15}) {
        Fixture f;
        f.req.req_class = cls;
        f.req.rlen = 80;
        hsmsim::Message m = serialise(f.req);
        hsmsim::RequestView v;
        Bytes data;
        std::string why;
        EXPECT_TRUE(hsmsim::normalise_plain(m.hdr, m.body, &v, &data, &why)) << cls << ": " << why;
        EXPECT_EQ(v.rlen, 80);
        // The outputs hold 64 bytes, so 63 is one too few. Only the low byte is changed, which is
        // enough because 80 fits in it.
        m.body[10] = 63;
        EXPECT_FALSE(hsmsim::normalise_plain(m.hdr, m.body, &v, &data, &why)) << cls;
    }
    // The fixture's own class is 2, and the same 80 over 64 is refused there: the allowance
    // depends on the class.
    Fixture f;
    f.req.rlen = 80;
    hsmsim::Message m = serialise(f.req);
    hsmsim::RequestView v;
    Bytes data;
    std::string why;
    EXPECT_FALSE(hsmsim::normalise_plain(m.hdr, m.body, &v, &data, &why)) << "class 2";
}

// A login of 549 bytes: user command body, password, optional factor,
// padding, trailing byte.
Bytes login_data(size_t password, bool factor) {
    // The size is 64 bytes of command body, a 484-byte password area and one trailing byte.
    Bytes d(549, 0);
    d[8] = factor ? 0x50 : 0x10;
    d[11] = 0x10;
    put_be32(d.data() + 12, 0xC0000123);
    put_be32(d.data() + 20, 1);
    put_be32(d.data() + 24, 3);
    std::memcpy(d.data() + 28, "cu1", 3);
    put_be32(d.data() + 60, static_cast<uint32_t>(password));
    for (size_t i = 0; i < password; ++i) d[64 + i] = 0xAA;
    // The factor stops before byte 548, so it cannot run into the trailing byte. With a 229-byte
    // password just 255 of its 256 bytes are written.
    for (size_t i = 0; factor && i < 256 && 64 + password + i < 548; ++i)
        d[64 + password + i] = 0xBB;
    d[548] = 1;
    return d;
}

TEST(CommandBodies, LoginIsReadAtItsOffsets) {
    hsmsim::LoginBody b;
    std::string why;
    ASSERT_TRUE(hsmsim::parse_login(login_data(48, true), &b, &why)) << why;
    EXPECT_EQ(b.session, 0x123u);
    EXPECT_EQ(b.user_type, 1u);
    EXPECT_EQ(b.user, "cu1");
    EXPECT_TRUE(b.second_factor);
    EXPECT_EQ(b.password, Bytes(48, 0xAA));
    EXPECT_EQ(b.factor, Bytes(256, 0xBB));
    EXPECT_EQ(b.trailing, 1);

    // The rows start from login_data() and, apart from those that only choose other lengths, spoil
    // one thing in a valid login, so a refusal points at that rule.
    struct Row {
        const char *what;
        Bytes data;
    } rows[] = {
        {"548 bytes",
         [] {
             Bytes d = login_data(48, false);
             d.pop_back();
             return d;
         }()},
        {"a password filling the area with a factor", login_data(229, true)},
        {"no password", login_data(0, false)},
        {"flag byte 9 set",
         [] {
             Bytes d = login_data(48, false);
             d[9] = 1;
             return d;
         }()},
        {"name longer than its length",
         [] {
             Bytes d = login_data(48, false);
             // The length word says 3, so the name ends at byte 30 and byte 31 must be zero.
             d[31] = 'x';
             return d;
         }()},
        {"name without its NUL",
         [] {
             Bytes d = login_data(48, false);
             // 32 characters fill the field from 28 to 59 and leave no room for the NUL, although
             // the length word agrees with them.
             std::memset(d.data() + 28, 'x', 32);
             put_be32(d.data() + 24, 32);
             return d;
         }()},
        {"padding not zero",
         [] {
             Bytes d = login_data(48, false);
             // Byte 547 is the last of the password area; 548 is the trailing byte, which may be
             // non-zero.
             d[547] = 1;
             return d;
         }()},
    };
    for (const Row &r : rows) {
        hsmsim::LoginBody x;
        EXPECT_FALSE(hsmsim::parse_login(r.data, &x, &why)) << r.what;
    }
    // These are the largest sizes that fit: 484 alone, or 228 with the 256-byte factor. One byte
    // more, 229, is refused above.
    EXPECT_TRUE(hsmsim::parse_login(login_data(484, false), &b, &why)) << why;
    EXPECT_TRUE(hsmsim::parse_login(login_data(228, true), &b, &why)) << why;
}

TEST(CommandBodies, AuthorizeUserIsReadAtItsOffsets) {
    // The variable parts follow the 352-byte head in the order password, signature, user data.
    // Their sizes must equal the length words at 40, 80 and 84, because the body has to add up
    // exactly.
    Bytes d(352 + 48 + 256 + 5, 0);
    // 0x40 here is what second_factor reports, and 0x02 in byte 11 is what option reports.
    d[8] = 0x40;
    d[11] = 0x02;
    put_be32(d.data() + 12, 0x55);
    put_be32(d.data() + 28, 0x1400);  // context (low word)
    put_be32(d.data() + 36, 0x99);    // key (low word)
    put_be32(d.data() + 40, 48);
    put_be32(d.data() + 44, 3);
    std::memcpy(d.data() + 48, "cu2", 3);
    put_be32(d.data() + 80, 256);
    put_be32(d.data() + 84, 5);
    // The length is a big-endian pair at 88 and 89. Setting byte 88 to 1 further down therefore
    // makes it 256 + 4 = 260.
    d[89] = 4;  // nonce length
    std::memcpy(d.data() + 96, "\x01\x02\x03\x04", 4);
    hsmsim::AuthorizeUserBody b;
    std::string why;
    ASSERT_TRUE(hsmsim::parse_authorize_user(d, &b, &why)) << why;
    EXPECT_EQ(b.session, 0x55u);
    EXPECT_EQ(b.context, 0x1400u);
    EXPECT_EQ(b.key, 0x99u);
    EXPECT_EQ(b.user, "cu2");
    EXPECT_TRUE(b.second_factor);
    EXPECT_TRUE(b.option);
    EXPECT_EQ(b.nonce, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(b.password.size(), 48u);
    EXPECT_EQ(b.signature.size(), 256u);
    EXPECT_EQ(b.user_data.size(), 5u);

    Bytes extra = d;
    extra.push_back(0);
    Bytes long_nonce = d;
    long_nonce[88] = 1;  // 260 bytes
    Bytes stray = d;
    // Byte 300 lies inside the head but past the nonce, which ends at 99, so it must be zero.
    stray[300] = 1;
    // The last body is one byte short of the fixed head.
    for (const Bytes &bad : {extra, long_nonce, stray, Bytes(d.begin(), d.begin() + 351)})
        EXPECT_FALSE(hsmsim::parse_authorize_user(bad, &b, &why));
}

TEST(CommandBodies, CloseSessionTakesOneNonce) {
    Bytes inline_nonce(20, 0);
    put_be32(inline_nonce.data() + 8, 0x01020304);
    // The session is read without its top two bits, so 0x40000007 gives 7.
    put_be32(inline_nonce.data() + 12, 0x40000007);
    hsmsim::CloseSessionBody b;
    std::string why;
    ASSERT_TRUE(hsmsim::parse_close_session(inline_nonce, &b, &why)) << why;
    EXPECT_EQ(b.session, 7u);
    EXPECT_EQ(b.nonce, (Bytes{1, 2, 3, 4}));

    // The 20-byte body is followed by a 12-byte element header and 16 nonce bytes. The inline word
    // at 8 stays zero, which here means that no inline nonce is given.
    Bytes element(20 + 12 + 16, 0);
    put_be32(element.data() + 20, 1);
    put_be32(element.data() + 24, 1);
    put_be32(element.data() + 28, 16);
    ASSERT_TRUE(hsmsim::parse_close_session(element, &b, &why)) << why;
    // A nonce of zeros is valid in an element, because its presence is known from the element
    // header and not from its value.
    EXPECT_EQ(b.nonce, Bytes(16, 0));

    Bytes both = element;
    put_be32(both.data() + 8, 1);
    Bytes overlong = element;
    put_be32(overlong.data() + 28, 17);
    // Refused are a nonce in both places, an element that claims 17 bytes where 16 follow, and a
    // body with no nonce at all.
    for (const Bytes &bad : {both, overlong, Bytes(20, 0)})
        EXPECT_FALSE(hsmsim::parse_close_session(bad, &b, &why));
}

}  // namespace

// The request channel's bytes through a capturing link: plain request
// records with their daemon_flags, end-to-end request packets at the size
// limits, and end-to-end answers opened by a real TLS 1.2 session (the HSM
// side played by OpenSSL over memory BIOs).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_layer.h"
#include "request_channel.h"
#include "server_conn.h"
#include "temp_dir.h"
#include "testpki.h"

namespace {

using namespace amberw;
using Bytes = std::vector<uint8_t>;

// Shared by the tests of a process: capture_write appends to it and the CapturedServer constructor
// empties it. A test that sends twice through one server has to clear it in between.
Bytes g_written;

// Reports the whole length as written, so the sender has nothing left to retry. Appending means a
// message sent in several writes still compares as one run of bytes.
int capture_write(ServerLink *, const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    g_written.insert(g_written.end(), p, p + len);
    return static_cast<int>(len);
}

// A connected server whose link only records what is written.
struct CapturedServer {
    ServerConfig cfg{};
    ServerConn s;
    CapturedServer() {
        s.config = &cfg;
        s.link.write = capture_write;
        s.link.fd = -1;
        s.connected = 1;
        g_written.clear();
    }
    // Runs before the members are destroyed, so s no longer points at cfg by the time either of
    // them goes.
    ~CapturedServer() { s.config = nullptr; }
};

// The caller must have sized b to at least at + 2 bytes; nothing is checked here. The literals in
// expected_message spell the same fields low byte first, so the expected bytes assume a
// little-endian host.
void put16(Bytes &b, size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);  // host order, as the header and request part go
}

// A record with one 3-byte input and one 20-byte output; fields the
// utility must not send (attestation byte, key handle) are set.
ApiRequest sample_record(uint16_t req_class, uint16_t opcode) {
    // Static because the record keeps bare pointers to both buffers after this function returns.
    // Records made here therefore share them.
    static uint8_t in[3] = {1, 2, 3};
    static uint8_t out[20];
    ApiRequest r{};
    r.in_ptr[0] = in;
    r.in_size[0] = 3;
    r.out_ptr[0] = out;
    r.out_size[0] = 20;
    r.out_aux[0] = 7;
    r.n_in = 1;
    r.n_out = 1;
    r.dma_mode = 5;
    r.opcode = opcode;
    r.param1 = 3;
    r.param2 = 20;
    r.dlen = 3;
    r.rlen = 20;
    r.req_class = req_class;
    r.param3 = 0x11223344;
    r.sess_handle = 0x1234;
    r.timeout_s = 120;
    r.context = 0x0102030405060708ull;
    r.attest = 1;
    r.key_handle = 99;
    return r;
}

// The expected message, byte by byte from the layout: 56-byte header, the
// 40-byte request part, two 6-byte descriptors, the input.
Bytes expected_message(uint8_t msg_type, uint16_t opcode, uint16_t req_class, uint8_t flags) {
    // Zero-filled, so a field that is not set below is expected to travel as zero: 111 bytes in
    // total.
    Bytes m(56 + 40 + 12 + 3, 0);
    std::memcpy(m.data() + 8, "\x34\x12\x00\x00", 4);  // sess_handle
    // The length counts what follows the header: 40 + 12 + 3 = 55, not 111.
    put16(m, 16, 40 + 12 + 3);                         // in_len
    put16(m, 18, 20);                                  // out_len
    put16(m, 20, opcode);
    std::memset(m.data() + 32, 0xFF, 8);  // inconn
    m[48] = msg_type;
    m[53] = flags;
    // From here offsets are relative to the request part: the descriptors start at p + 40 and the
    // input at p + 52.
    uint8_t *p = m.data() + 56;
    p[0] = 5;  // DMA mode
    p[1] = 1;
    p[2] = 1;
    p[3] = 0;                                                   // attestation byte stays zero
    std::memcpy(p + 4, "\x03\x00\x14\x00\x03\x00\x14\x00", 8);  // params, dlen, rlen
    std::memcpy(p + 12, &req_class, 2);
    std::memcpy(p + 16, "\x44\x33\x22\x11\x78\x00\x00\x00", 8);                   // field, time-out
    std::memcpy(p + 24, "\x08\x07\x06\x05\x04\x03\x02\x01", 8);                   // context
    // Three 16-bit values per descriptor: 0, 0, 3 for the input and 1, 7, 20 for the output, where
    // 7 is out_aux and 20 is out_size. The output buffer's content is not sent; its size also
    // appears as out_len in the header.
    std::memcpy(p + 40, "\x00\x00\x00\x00\x03\x00\x01\x00\x07\x00\x14\x00", 12);  // descriptors
    std::memcpy(p + 52, "\x01\x02\x03", 3);
    return m;
}

TEST(PlainRecords, BytesAndDaemonFlags) {
    struct Row {
        const char *name;
        uint16_t req_class, opcode, param2;
        uint8_t server_flags, extra_info;
        uint8_t msg_type, daemon_flags;
    } rows[] = {
        {"management", 0, 36, 20, 0, 0, 'V', 0},
        {"certificates", 9, 4, 20, 0, 0, 'X', 0},
        {"contexts", 2, 3, 20, 0, 0, 'Y', 0},
        {"audit class travels as W", 7, 1, 20, 0, 0, 'W', 0},
        {"dumps travel as W", 8, 1, 20, 0, 0, 'W', 0},
        {"161 on a server marked for delete-user", 0, 161, 20, 1, 0, 'V', 0x01},
        {"161 on an unmarked server", 0, 161, 20, 0, 0, 'V', 0},
        {"audit block inserted", 0, 36, 20, 0, 1, 'V', 0x02},
        {"opcode 2 with second parameter 255", 0, 2, 255, 0, 0, 'V', 0x20},
    };
    // A new CapturedServer per row empties the capture, so a row is compared with its own message
    // alone.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CapturedServer cs;
        cs.s.flags = r.server_flags;
        ApiRequest req = sample_record(r.req_class, r.opcode);
        req.param2 = r.param2;
        req.extra_info = r.extra_info;
        ASSERT_EQ(server_send_request(&cs.s, &req, kModeRecord, 0, 0), 0);
        Bytes want = expected_message(r.msg_type, r.opcode, r.req_class, r.daemon_flags);
        // expected_message has the second parameter fixed at 20. It lies 6 bytes into the request
        // part, after the 56-byte header, so 255 is patched in as FF 00.
        if (r.param2 == 255) want[56 + 6] = 0xFF, want[56 + 7] = 0;
        EXPECT_EQ(g_written, want);
    }
}

TEST(PlainRecords, RawMessagesAndRefusals) {
    CapturedServer cs;
    Bytes ping = raw_message(kRawPing, nullptr, 0);
    ASSERT_EQ(server_send_request(&cs.s, ping.data(), kModeRaw, 0, 56), 0);
    Bytes want(56, 0);
    want[48] = 3;
    EXPECT_EQ(g_written, want);
    g_written.clear();
    // The last argument is the size of the awaited answer. It comes back as out_len at offset 18,
    // while in_len stays 0 because the message has no body.
    Bytes ci = raw_message(kRawClusterInfo, nullptr, 0, sizeof(ClusterInfo));
    ASSERT_EQ(server_send_request(&cs.s, ci.data(), kModeRaw, 0, 56), 0);
    want[48] = 39;
    put16(want, 18, 8656);
    EXPECT_EQ(g_written, want);
    // An unknown mode gives the plain -1, whereas a server marked as not connected gives its own
    // code for the very message that was sent a moment ago.
    EXPECT_EQ(server_send_request(&cs.s, ci.data(), 5, 0, 56), -1);
    cs.s.connected = 0;
    EXPECT_EQ(server_send_request(&cs.s, ci.data(), kModeRaw, 0, 56), MGMT_ERR_CONN_LOST);
}

// The header carries the body length in 16 bits: the longest record that
// fits goes whole, one byte more is refused with nothing written (a wrapped
// length would make the rest of the record read as further messages).
TEST(PlainRecords, BodyLongerThanTheLengthFieldIsRefused) {
    // 65535 - 40 - 6 = 65489 input bytes make a body of exactly 0xFFFF. One more makes 65536,
    // which would read as 0 in 16 bits.
    const size_t fits = 0xFFFF - 40 - 6;  // request part and one descriptor
    for (size_t input : {fits, fits + 1}) {
        CapturedServer cs;
        std::vector<uint8_t> data(input, 0x5A);
        ApiRequest r{};
        r.in_ptr[0] = data.data();
        r.in_size[0] = static_cast<uint32_t>(input);
        r.n_in = 1;
        r.req_class = 7;
        int rc = server_send_request(&cs.s, &r, kModeRecord, 0, 0);
        if (input == fits) {
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(g_written.size(), 56 + 0xFFFFu);
            uint16_t in_len = 0;
            std::memcpy(&in_len, g_written.data() + 16, 2);
            EXPECT_EQ(in_len, 0xFFFF);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(g_written.empty());
        }
    }
}

// The record borrows the vector's storage, so building another record on the same vector
// invalidates the earlier one. The i * 7 pattern repeats after 256 bytes, which lets a shifted or
// swapped fragment show up in a comparison.
ApiRequest data_record(uint16_t req_class, uint16_t dlen, std::vector<uint8_t> *data) {
    data->resize(dlen);
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<uint8_t>(i * 7);
    ApiRequest r{};
    r.in_ptr[0] = data->data();
    r.in_size[0] = dlen;
    r.n_in = 1;
    r.opcode = 0x55;
    r.param1 = 0xA1;
    r.param2 = 0xB2;
    r.dlen = dlen;
    r.rlen = 64;
    r.req_class = req_class;
    r.context = 0x1122334455667788ull;
    return r;
}

// End-to-end packets carry their numbers high byte first, unlike the plain header that put16
// fills.
uint16_t be16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

TEST(E2ePackets, SizeLimits) {
    std::vector<uint8_t> data;
    Bytes pkt;
    uint32_t r1 = 0, r2 = 0;

    // The longest input accepted here for class 0; the same call with 8857 bytes is refused below.
    // Class 7 may go on into a second fragment.
    ApiRequest one = data_record(0, 8856, &data);
    ASSERT_EQ(build_e2e_packet(&one, 0x01000007, &pkt, &r1, &r2), 0);
    ASSERT_EQ(pkt.size(), 56u + 8856);
    const uint8_t head[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x22, 0x98, 0xC0, 0x00};
    EXPECT_EQ(Bytes(pkt.begin() + 16, pkt.begin() + 26), Bytes(head, head + sizeof head));
    EXPECT_EQ(pkt[28], 0);
    // In order: the handle passed in, rlen 64, opcode, both parameters, dlen 8856 (0x2298) and the
    // context. Their bytes differ enough to expose a wrong byte order.
    const uint8_t fields[] = {0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x40,
                              0x00, 0x55, 0x00, 0xA1, 0x00, 0xB2, 0x22, 0x98,
                              0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(Bytes(pkt.begin() + 32, pkt.begin() + 56), Bytes(fields, fields + sizeof fields));
    EXPECT_EQ(Bytes(pkt.begin() + 56, pkt.end()), data);
    // The expected answer size includes its 56-byte header: 64 + 56 = 120. The second size stays 0
    // while one fragment is enough.
    EXPECT_EQ(r1, 64u + 56);
    EXPECT_EQ(r2, 0u);

    ApiRequest too_big = data_record(0, 8857, &data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_e2e_packet(&too_big, 1, &pkt, &r1, &r2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Packet is too big\n");

    // The first fragment is a 56-byte header and 8872 data bytes, ending at 8928. The second has a
    // 32-byte header up to 8960 and the remaining 3128 bytes, 12088 in all.
    ApiRequest two = data_record(7, 12000, &data);
    ASSERT_EQ(build_e2e_packet(&two, 1, &pkt, &r1, &r2), 0);
    ASSERT_EQ(pkt.size(), 8960u + (12000 - 8872));
    EXPECT_EQ(be16(pkt, 22), 8872);
    // Offset 46 holds the length of the whole input, while offset 22 of a fragment's header holds
    // that fragment's share.
    EXPECT_EQ(be16(pkt, 46), 12000);
    EXPECT_EQ(be16(pkt, 8928 + 22), 12000 - 8872);
    EXPECT_EQ(Bytes(pkt.begin() + 56, pkt.begin() + 8928),
              Bytes(data.begin(), data.begin() + 8872));
    EXPECT_EQ(Bytes(pkt.begin() + 8960, pkt.end()), Bytes(data.begin() + 8872, data.end()));

    ApiRequest over = data_record(7, 16329, &data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_e2e_packet(&over, 1, &pkt, &r1, &r2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Exceeding max size for input or output. Can't do E2E\n");

    ApiRequest long_answer = data_record(0, 8, &data);
    long_answer.rlen = 9000;
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_e2e_packet(&long_answer, 1, &pkt, &r1, &r2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nError: prepare_packet_data: Rlen (9000) too big\n\n");
    long_answer.req_class = 7;
    ASSERT_EQ(build_e2e_packet(&long_answer, 1, &pkt, &r1, &r2), 0);
    // A 9000-byte answer splits the same way: 56 + 8872 = 8928, then 32 + 128 = 160, which is 9000
    // - 8840.
    EXPECT_EQ(r1, 8928u);
    EXPECT_EQ(r2, 9000u - 8840);
}

// The HSM side of an end-to-end session: a TLS 1.2 server over memory BIOs.
class E2ePair : public testing::Test {
  protected:
    // Must be declared before pki_, whose initialiser writes into this directory; members are
    // initialised in declaration order.
    aw::TempDir dir_{"aw-mgmt-e2e"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
    ServerConfig cfg_{};
    ServerConn server_;
    SSL_CTX *sctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *in_ = nullptr, *out_ = nullptr;
    // Number of the last answer sealed. Tests increment it before use, so the first answer carries
    // 1.
    uint64_t seq_ = 0;

    void SetUp() override {
        std::snprintf(cfg_.owner_cert_path, sizeof cfg_.owner_cert_path, "%s",
                      pki_.e2e_owner_ca.c_str());
        std::snprintf(cfg_.e2e_ciphers, sizeof cfg_.e2e_ciphers, "ECDHE-RSA-AES256-GCM-SHA384");
        cfg_.e2e_curve_nid = 415;
        server_.config = &cfg_;
        server_.e2e = setup_e2e_from_config(&cfg_, -1);
        ASSERT_NE(server_.e2e, nullptr);
        sctx_ = SSL_CTX_new(TLS_server_method());
        // Both bounds are pinned because the finish length and the record layout used below belong
        // to TLS 1.2; a TLS 1.3 handshake has different flights.
        SSL_CTX_set_min_proto_version(sctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(sctx_, TLS1_2_VERSION);
        ASSERT_EQ(
            SSL_CTX_use_certificate_file(sctx_, pki_.e2e_server.cert.c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx_, pki_.e2e_server.key.c_str(), SSL_FILETYPE_PEM),
                  1);
        // With tickets the server would put a NewSessionTicket message into its last flight, which
        // would then no longer have the length handshake() asserts.
        SSL_CTX_set_options(sctx_, SSL_OP_NO_TICKET);
        ssl_ = SSL_new(sctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // Hands both BIOs over to ssl_. SSL_free releases them, so TearDown must not free them
        // itself.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
        handshake();
    }
    void TearDown() override {
        e2e_encryption_cleanup_resources(server_.e2e);
        server_.e2e = nullptr;
        server_.config = nullptr;
        SSL_free(ssl_);
        SSL_CTX_free(sctx_);
    }

    // Feeds one client flight to the server and drains its reply. The result of SSL_do_handshake
    // is ignored because it reports an error-like "want read" whenever the server is waiting for
    // the next flight.
    Bytes server_flight(const Bytes &client) {
        BIO_write(in_, client.data(), static_cast<int>(client.size()));
        SSL_do_handshake(ssl_);
        Bytes out(BIO_ctrl_pending(out_));
        if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
        return out;
    }

    // Client hello, server flight, client finish, server finish, in that order. A failed ASSERT
    // leaves just this helper, but since it runs from SetUp, gtest then skips the test body.
    void handshake() {
        Bytes flight(16000);
        size_t n = 0;
        ASSERT_EQ(client_handshake(server_.e2e, nullptr, 0, flight.data(), flight.size(), &n), 0);
        Bytes hello = server_flight(Bytes(flight.begin(), flight.begin() + n));
        ASSERT_EQ(client_handshake(server_.e2e, hello.data(), hello.size(), flight.data(),
                                   flight.size(), &n),
                  0);
        Bytes finish = server_flight(Bytes(flight.begin(), flight.begin() + n));
        ASSERT_EQ(finish.size(), kServerFinishLen);
        ASSERT_EQ(e2e_server_finish_msg(server_.e2e, finish.data(), finish.size()), 0);
        ASSERT_TRUE(server_.e2e->active);
    }

    // One answer record: the TLS record body and the big-endian sequence.
    Bytes answer_record(const Bytes &plain, uint64_t seq) {
        EXPECT_EQ(SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())),
                  static_cast<int>(plain.size()));
        // Takes everything pending, so out_ must be empty beforehand. The plaintext must also fit
        // one TLS record (16384 bytes), or a second record header would end up inside the body.
        Bytes rec(BIO_ctrl_pending(out_));
        BIO_read(out_, rec.data(), static_cast<int>(rec.size()));
        Bytes body(rec.begin() + 5, rec.end());
        for (int i = 7; i >= 0; --i) body.push_back(static_cast<uint8_t>(seq >> (8 * i)));
        return body;
    }
};

Bytes response_plaintext(uint32_t status, const Bytes &data) {
    Bytes p;
    // Mirrors the request layout: up to 8872 bytes go in one fragment, and the rest follows a
    // 32-byte header at 8928, with its length at 8950.
    if (data.size() <= 8872) {
        p.assign(56 + data.size(), 0);
        p[22] = static_cast<uint8_t>(data.size() >> 8);
        p[23] = static_cast<uint8_t>(data.size());
        if (!data.empty()) std::memcpy(p.data() + 56, data.data(), data.size());
    } else {
        size_t second = data.size() - 8872;
        p.assign(8960 + second, 0);
        p[22] = 8872 >> 8;
        p[23] = 8872 & 0xFF;
        std::memcpy(p.data() + 56, data.data(), 8872);
        p[8950] = static_cast<uint8_t>(second >> 8);
        p[8951] = static_cast<uint8_t>(second);
        std::memcpy(p.data() + 8960, data.data() + 8872, second);
    }
    // Bytes 25 and 26 stay zero, so the status passed in must have bits 8 to 23 clear, as 0 and
    // 0x9F do.
    p[24] = static_cast<uint8_t>(status >> 24);
    p[27] = static_cast<uint8_t>(status);
    return p;
}

TEST_F(E2ePair, TwoFragmentAnswerIsJoined) {
    // 8872 + 1000 bytes, so the second fragment is in use. The period 251 does not divide 8872, so
    // the pattern does not restart at the seam.
    Bytes data(9872);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    Bytes rec = answer_record(response_plaintext(0, data), ++seq_);
    DaemonMsgHeader h{};
    Bytes body;
    ASSERT_EQ(e2e_decrypt_response(&server_, &h, rec.data(), rec.size(), &body), 0);
    EXPECT_EQ(body, data);
    EXPECT_EQ(h.status, 0u);

    // A status from the HSM is not a decryption failure: the call returns 0 and the status arrives
    // in the header.
    rec = answer_record(response_plaintext(0x9F, Bytes(4, 1)), ++seq_);
    ASSERT_EQ(e2e_decrypt_response(&server_, &h, rec.data(), rec.size(), &body), 0);
    EXPECT_EQ(h.status, 0x9Fu);
    // With this value in the header, an empty answer of status 0 still decrypts with 0, but the
    // header's status becomes 0x44000088.
    h.e2e_msg = 3;
    rec = answer_record(response_plaintext(0, {}), ++seq_);
    ASSERT_EQ(e2e_decrypt_response(&server_, &h, rec.data(), rec.size(), &body), 0);
    EXPECT_EQ(h.status, 0x44000088u);
}

TEST_F(E2ePair, SequenceMustBeTheNextOne) {
    Bytes first = answer_record(response_plaintext(0, Bytes(8, 2)), 1);
    DaemonMsgHeader h{};
    Bytes body;
    ASSERT_EQ(e2e_decrypt_response(&server_, &h, first.data(), first.size(), &body), 0);
    // The second record sealed, yet numbered 3. Its encryption is genuine, so the sequence check
    // is what refuses it.
    Bytes ahead = answer_record(response_plaintext(0, Bytes(8, 3)), 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(e2e_decrypt_response(&server_, &h, ahead.data(), ahead.size(), &body),
              MGMT_ERR_E2E_DECRYPT);
    // The expected number is still 2 here: a refused record does not advance the counter.
    EXPECT_EQ(e2e_decrypt_response(&server_, &h, first.data(), first.size(), &body),
              MGMT_ERR_E2E_DECRYPT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Received out of order resp with seq no: 3, expected seq no: 2, Diff: 1\n"
              "Received reply attack with seq no: 1, expected seq no: 2\n");
}

// Records too short for a sequence number and the GCM overhead are refused
// before any length is computed from them.
TEST_F(E2ePair, ShortRecordsAreRefused) {
    // A sequence number takes 8 bytes and the GCM overhead 24 (8 of nonce, 16 of tag), so 32 bytes
    // leave no room for plaintext.
    for (size_t len : {0u, 7u, 8u, 32u}) {
        Bytes rec(len, 0);
        // Sets the big-endian sequence to 1, the number expected next, so the refusal comes from
        // the length and not from the order.
        if (len >= 8) rec[len - 1] = 1;
        DaemonMsgHeader h{};
        Bytes body;
        EXPECT_EQ(e2e_decrypt_response(&server_, &h, rec.data(), rec.size(), &body),
                  MGMT_ERR_E2E_DECRYPT)
            << len;
    }
}

// The server finish flight is taken only at its exact TLS 1.2 length.
TEST(E2eFinish, OtherLengthsFail) {
    ServerConfig cfg{};
    std::snprintf(cfg.e2e_ciphers, sizeof cfg.e2e_ciphers, "ECDHE-RSA-AES256-GCM-SHA384");
    E2eHandle h;
    Bytes msg(60, 0x14);
    // 51 is left out as the exact length: 6 bytes of ChangeCipherSpec, then a Finished record of 5
    // + 8 + 16 + 16 = 45. Its neighbours 50 and 52 are tried, and 6 stands for a flight cut after
    // the first record.
    for (size_t len : {0u, 6u, 50u, 52u, 60u})
        EXPECT_EQ(e2e_server_finish_msg(&h, msg.data(), len), -1) << len;
    EXPECT_FALSE(h.active);
}

}  // namespace

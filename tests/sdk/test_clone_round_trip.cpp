// Certificate authentication and cloning of the direct build between two
// simulated nodes with different masking keys, in the management utility's
// order: source random, validation on the target, validation on the
// source, target key exchange; then the four cloning stages. Afterwards
// both partitions report one masking-key check value and an object masked
// on the source inserts on the target.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "admin_round_trip.h"
#include "zym2_certs.h"
#include "zym2_keys.h"

namespace admintrip {

namespace {

// Fixture with two simulated nodes. Library calls travel through whichever hook is installed, so a
// call that uses target_session_ has to run inside on_target, while plain calls use session_ on
// the source.
class CloneTrip : public AdminRoundTrip {
  protected:
    std::vector<hsmsim::NodeConfig> nodes() override {
        hsmsim::NodeConfig other = family_node(1, 3);
        // The text is exactly 32 characters, so the assign below copies all of it and leaves out
        // the terminating zero.
        static const char kOther[] = "another-cluster-masking-key-0002";
        other.keys.masking_key.assign(kOther, kOther + 32);
        return {family_node(0, 3), other};
    }
    void SetUp() override {
        AdminRoundTrip::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so this check stops
        // the target from being linked on a broken base.
        ASSERT_FALSE(HasFatalFailure());
        link(target_, 1);
        target_session_ = open(target_);
        ASSERT_NE(target_session_, 0u);
    }
    void TearDown() override {
        target_.close();
        AdminRoundTrip::TearDown();
    }
    // Runs `call` with the hook on the target's link.
    template <typename F>
    StatusCode on_target(F call) {
        // Both tests interleave calls to the two nodes, so the source's hook goes back in whatever
        // status the call returned; otherwise the next call on session_ would travel over the
        // target's link.
        aw::directhsm::install_hook(&target_);
        StatusCode rc = call();
        aw::directhsm::install_hook(&link_);
        return rc;
    }
    // Certificates 2, 8 and 16 one after another.
    Bytes chain(uint32_t session) {
        Bytes out;
        for (uint32_t type : {2u, 8u, 16u}) {
            Bytes buf(8192);
            // The length goes in as the buffer's capacity and comes back as the certificate's
            // size, so only that many bytes are appended, with no separator between certificates.
            uint32_t len = static_cast<uint32_t>(buf.size());
            EXPECT_EQ(Zym2GetCert(session, type, buf.data(), &len), 0u) << type;
            out.insert(out.end(), buf.begin(), buf.begin() + len);
        }
        return out;
    }
    Bytes kcv(uint32_t session) {
        // The info query must run under the hook that belongs to the session, so callers wrap it
        // in on_target for the target. The check value is three bytes long.
        PartitionInfo p{};
        EXPECT_EQ(Zym2GetPartitionInfo(session, kPartition, 11, &p), 0u);
        return Bytes(p.masking_key_kcv, p.masking_key_kcv + 3);
    }
    // The whole certificate authentication; the first failure's status.
    StatusCode authenticate(const Bytes &source_chain) {
        // The source chain is a parameter so that a test can present a bad one; the target's chain
        // is always read from the node itself.
        Bytes target_chain;
        on_target([&] {
            target_chain = chain(target_session_);
            return 0u;
        });
        uint8_t rs[64], rt[64];
        if (StatusCode rc = Zym2GetSourceRandom(session_, 0, rs)) return rc;
        Bytes kx_t(4096), kx_s(4096);
        uint32_t kx_t_len = static_cast<uint32_t>(kx_t.size()),
                 kx_s_len = static_cast<uint32_t>(kx_s.size());
        // The target validates first, when the source has no key exchange data yet, hence the null
        // and 0. It answers with its own random and key exchange data, and the source's validation
        // below needs both.
        StatusCode rc = on_target([&] {
            return Zym2ValidateCert(target_session_, 0, source_chain.data(),
                                    static_cast<uint32_t>(source_chain.size()), rs, nullptr, 0, rt,
                                    kx_t.data(), &kx_t_len);
        });
        if (rc) return rc;
        rc = Zym2ValidateCert(session_, 0, target_chain.data(),
                              static_cast<uint32_t>(target_chain.size()), rt, kx_t.data(),
                              kx_t_len, nullptr, kx_s.data(), &kx_s_len);
        if (rc) return rc;
        uint8_t kx7[256];
        uint32_t kx7_len = sizeof kx7;
        // Asking the source for its key exchange data separately must give the same bytes that its
        // validation just returned.
        EXPECT_EQ(Zym2SourceKeyExchange(session_, 0, kx7, &kx7_len), 0u);
        EXPECT_EQ(Bytes(kx7, kx7 + kx7_len), Bytes(kx_s.begin(), kx_s.begin() + kx_s_len));
        return on_target(
            [&] { return Zym2TargetKeyExchange(target_session_, 0, kx_s.data(), kx_s_len); });
    }
    StatusCode clone() {
        // The messages alternate: a goes from source to target, b comes back, and c goes to the
        // target again. The last stage is given an output length of 0, as nothing further is sent
        // back.
        uint8_t a[2048], b[2048], c[2048], scratch[1];
        uint32_t al = sizeof a, bl = sizeof b, cl = sizeof c, zero = 0;
        // Each stage consumes the previous stage's output, so the first failing status ends the
        // run and is what the tests compare.
        if (StatusCode rc = Zym2CloneSourceInit(session_, a, &al)) return rc;
        if (StatusCode rc = on_target(
                [&] { return Zym2CloneTargetInit(target_session_, a, al, b, &bl); }))
            return rc;
        if (StatusCode rc = Zym2CloneSourceStage1(session_, b, bl, c, &cl)) return rc;

        return on_target(
            [&] { return Zym2CloneTargetStage1(target_session_, c, cl, scratch, &zero); });
    }

    static void print_kcvs(const char *when, const Bytes &s, const Bytes &t) {
        std::printf("masking-key check values %s: %02x%02x%02x %02x%02x%02x\n", when, s[0], s[1],
                    s[2], t[0], t[1], t[2]);
    }

    aw::directhsm::PlainHsmLink target_;
    uint32_t target_session_ = 0;
};

// The same masked object is offered to the target before and after cloning: refused first,
// accepted later. Cloning itself is tried three times, and only the attempt directly after
// authentication succeeds.
TEST_F(CloneTrip, CloningCarriesTheMaskingKeyAfterAuthentication) {
    // A key of cu1 on the source, masked there.
    hsmsim::KeyProvision key;
    key.handle = 1000;
    key.key_class = 4;
    key.key_type = 31;
    key.value.assign(32, 0x42);
    key.owner = "cu1";
    ASSERT_EQ(sim_.node(0).provision_key(key), 0u);
    ASSERT_EQ(login(session_, ZYM2_USER_CU, "cu1", "cu1-password"), 0u);
    uint8_t masked[4096];
    uint32_t masked_len = sizeof masked;
    ASSERT_EQ(Zym2ExtractMaskedObject(session_, 1000, 0, masked, &masked_len), 0u);
    ASSERT_EQ(on_target([&] {
                  // The target's login block is built by hand because it depends on that link's
                  // own key and nonce. The mask drops the top two bits of the session handle.
                  Bytes block = aw::testblock::password_block(
                      target_.info().pek, target_session_ & 0x3FFFFFFF, "cu1-password",
                      target_.info().nonce);
                  return Zym2LoginHSM(target_session_, ZYM2_USER_CU, "cu1", 3, block.data(),
                                      static_cast<uint32_t>(block.size()));
              }),
              0u);
    auto insert = [&] {
        uint64_t handle = 0;
        return on_target([&] {
            return Zym2InsertMaskedObject(target_session_, &handle, masked, masked_len, 0);
        });
    };
    EXPECT_EQ(insert(), 0x12Cu) << "another masking key";

    Bytes source_kcv = kcv(session_);
    Bytes target_kcv;
    on_target([&] {
        target_kcv = kcv(target_session_);
        return 0u;
    });
    // The values must differ at the start, or their equality after cloning would prove nothing.
    EXPECT_NE(source_kcv, target_kcv);
    print_kcvs("before", source_kcv, target_kcv);

    EXPECT_EQ(clone(), 0x82u) << "no cloning without authentication";
    ASSERT_EQ(authenticate(chain(session_)), 0u);
    ASSERT_EQ(clone(), 0u);

    on_target([&] {
        target_kcv = kcv(target_session_);
        return 0u;
    });
    // The source's value was read before cloning, so equality shows that the target took over the
    // source's key and not the reverse.
    EXPECT_EQ(target_kcv, source_kcv);
    print_kcvs("after", source_kcv, target_kcv);
    EXPECT_EQ(insert(), 0u) << "the target opens the source's objects now";
    EXPECT_EQ(clone(), 0x82u) << "the agreement is used up";
}

TEST_F(CloneTrip, AForeignChainFailsValidation) {
    Bytes foreign = file_bytes(pki_.e2e_server_foreign.cert);
    // The test PKI writes PEM; the node reads DER chains.
    BIO *b = BIO_new_mem_buf(foreign.data(), static_cast<int>(foreign.size()));
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(x, nullptr);
    // The first i2d_X509 call only measures. The second writes and advances the pointer it is
    // given, so it gets the copy w.
    Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
    uint8_t *w = der.data();
    i2d_X509(x, &w);
    X509_free(x);
    EXPECT_EQ(authenticate(der), hsmsim::kHsmInvalidInput);
    Bytes cut = chain(session_);
    // Cutting 10 bytes damages only the last certificate, type 16; the two before it stay whole.
    cut.resize(cut.size() - 10);
    EXPECT_EQ(authenticate(cut), hsmsim::kHsmInvalidInput) << "a truncated chain";
}

}  // namespace

}  // namespace admintrip

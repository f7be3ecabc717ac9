// Cloning the masking key of one server's partition to another's, after
// certificate authentication, through the utility against three simulated
// nodes; the checks before any request and the size limits of the relayed
// blobs.
#include "backup_clusters_fixture.h"
#include "hook_tap.h"
#include "zym2_info.h"

namespace mgmttest {
namespace {

class Clone : public BackupClusters {
  protected:
    void SetUp() override {
        BackupClusters::SetUp();
        seed_keys();
        // Node 1's partition starts with a masking key of its own.
        sim_->node(1).edit_state([](hsmsim::HsmState &st) {
            st.partition("PARTITION_1").settings.masking_key.assign(32, 0x3C);
        });
        connect_cluster(sim_.get());
    }

    std::vector<uint8_t> masking_kcv(int id) {
        uint8_t info[248] = {};
        std::string out = captured([&] {
            EXPECT_EQ(amberw::getPartitionInfo(server(id), server(id)->partition_name, info), 0);
        });
        const uint8_t *kcv = info + offsetof(PartitionInfo, masking_key_kcv);
        return std::vector<uint8_t>(kcv, kcv + 3);
    }

    int clone(int source, uint32_t target, std::string *out) {
        int rc = 0;
        *out = captured([&] { rc = amberw::cloneCmd(server(source), target); });
        return rc;
    }
};

TEST_F(Clone, MaskingKeyReachesTheTargetAndItsMaskedObjectsInsert) {
    ASSERT_EQ(login("cu1", hsmsim::kUserCU, 0), 0u);
    amberw::select_server(server(0));
    uint8_t masked[4096];
    uint32_t masked_len = sizeof masked;
    ASSERT_EQ(Zym2ExtractMaskedObject(server(0)->session_handle, 100, 0, masked, &masked_len), 0u);
    logout(0);

    EXPECT_NE(masking_kcv(0), masking_kcv(1)) << "differ before";
    ASSERT_EQ(login("co1", hsmsim::kUserCO, 0), 0u);
    ASSERT_EQ(login("co1", hsmsim::kUserCO, 1), 0u);
    std::string out;
    ASSERT_EQ(clone(0, 1, &out), 0) << out;
    for (const char *line :
         {"\n\tZym2ValidateCert() returned 0 :", "\n\tZym2TargetKeyExchange() returned 0 :",
          "\n\tZym2CloneSourceInit returned 0x00 : ", "\n\tZym2CloneTargetInit returned 0x00 : ",
          "\n\tZym2CloneSourceStage returned 0x00 : ", "\n\tZym2CloneTargetStage returned 0x00 : "})
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    EXPECT_EQ(masking_kcv(0), masking_kcv(1)) << "equal after";

    logout(1);
    ASSERT_EQ(login("cu1", hsmsim::kUserCU, 1), 0u);
    amberw::select_server(server(1));
    uint64_t handle = 0;
    EXPECT_EQ(Zym2InsertMaskedObject(server(1)->session_handle, &handle, masked, masked_len, 0),
              0u);
    EXPECT_EQ(violations(), "");
}

// A server's own slot as the target: its partition is source and target
// of one run, and keeps its masking key.
TEST_F(Clone, CloningToItsOwnSlotRunsTheWholeProtocol) {
    auto before = masking_kcv(0);
    ASSERT_EQ(login("co1", hsmsim::kUserCO, 0), 0u);
    std::string out;
    ASSERT_EQ(clone(0, static_cast<uint32_t>(server(0)->id), &out), 0) << out;
    for (const char *line :
         {"\n\tZym2ValidateCert() returned 0 :", "\n\tZym2TargetKeyExchange() returned 0 :",
          "\n\tZym2CloneTargetStage returned 0x00 : "})
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    EXPECT_EQ(masking_kcv(0), before);
    EXPECT_EQ(violations(), "");
}

// Who may clone: a CO on both, a target that exists; refused before any
// request.
TEST_F(Clone, OfficersOnBothServersAreCheckedFirst) {
    ASSERT_EQ(login("co1", hsmsim::kUserCO, 0), 0u);
    ASSERT_EQ(login("cu1", hsmsim::kUserCU, 1), 0u);
    int requests = 0;
    HookTap tap([&](ApiRequest *, uint32_t rc) {
        ++requests;
        return rc;
    });
    std::string out;
    EXPECT_EQ(clone(0, 1, &out), -1);
    EXPECT_EQ(out, "clone failed: 'CO' user on target server 1(127.0.0.1) is not logged in\n");
    EXPECT_EQ(clone(1, 0, &out), -1);
    EXPECT_EQ(out, "clone failed: 'CO' user on source server 1(127.0.0.1) is not logged in\n");
    EXPECT_EQ(clone(0, 9, &out), -1);
    EXPECT_EQ(out, "clone failed: invalid target server specified");
    EXPECT_EQ(requests, 0);
}

// Blobs past their limits are refused before they reach a server.
TEST_F(Clone, OversizedBlobsAreRefused) {
    std::vector<uint8_t> big(24577, 1), random(64, 2);
    int requests = 0;
    HookTap tap([&](ApiRequest *, uint32_t rc) {
        ++requests;
        return rc;
    });
    using amberw::CertAuthExchange;
    using amberw::CloneExchange;
    struct AuthRow {
        const char *says;
        int (*step)(amberw::ServerConn *, CertAuthExchange *);
        CertAuthExchange x;
    } auth_rows[] = {
        {"\ndo_validate_cert_on_tgt: Failed to copy source cert\n",
         &amberw::do_validate_cert_on_tgt,
         {big.data(), 24577, nullptr, 0, random.data()}},
        {"\ndo_validate_cert_on_src: Failed to copy target key exchange data\n",
         &amberw::do_validate_cert_on_src,
         {nullptr, 0, big.data(), 100, nullptr, random.data(), big.data(), 4097}},
        {"\ndo_target_key_exchange: Failed to copy source key exchange data\n",
         &amberw::do_target_key_exchange,
         {nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0, big.data(), 4097}},
    };
    for (AuthRow &r : auth_rows) {
        std::string out = captured([&] { EXPECT_EQ(r.step(server(0), &r.x), -1); });
        EXPECT_EQ(out, r.says);
    }
    struct CloneRow {
        const char *says;
        int (*stage)(amberw::ServerConn *, CloneExchange *);
        CloneExchange x;
        int rc;
    } clone_rows[] = {
        {"\ndo_clone_tgt_start: Failed to copy source start data\n",
         &amberw::do_clone_tgt_start,
         {big.data(), 2049},
         0x44400085},
        {"\ndo_clone_src_end: Failed to copy target start data\n",
         &amberw::do_clone_src_end,
         {nullptr, 0, big.data(), 2049},
         -1},
        {"\ndo_clone_tgt_end: Failed to copy source end data\n",
         &amberw::do_clone_tgt_end,
         {nullptr, 0, nullptr, 0, big.data(), 2049},
         0x44400085},
        {"\ndo_clone_src_end: Invalid target start data\n", &amberw::do_clone_src_end, {}, -1},
    };
    for (CloneRow &r : clone_rows) {
        std::string out = captured([&] { EXPECT_EQ(r.stage(server(0), &r.x), r.rc); });
        EXPECT_EQ(out, r.says);
    }
    EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace mgmttest

namespace mgmttest {
namespace {

// The key-backup key of the certificate-derived mechanisms: it leaves one
// partition wrapped under the agreement of a certificate authentication
// (at most 40 bytes) and enters the other as it came (3) or wrapped once
// more under the partition's key 4 (30).
TEST_F(Clone, KbkTravelsUnderTheAgreementOfACertificateAuthentication) {
    for (uint32_t mechanism : {amberw::kCertAuthDerivedKey, amberw::kCertAuthDerivedKeyWithCheck}) {
        SCOPED_TRACE(mechanism);
        hsmsim::SecretBytes other(32, static_cast<uint8_t>(mechanism));
        sim_->node(1).edit_state([&](hsmsim::HsmState &st) { st.backup().kbk[0] = other; });
        connect_cluster(sim_.get());
        ASSERT_EQ(login("co1", hsmsim::kUserCO, 0), 0u);
        ASSERT_EQ(login("co1", hsmsim::kUserCO, 1), 0u);
        amberw::CertAuthExchange auth{};
        std::string out =
            captured([&] { EXPECT_EQ(amberw::do_certauth(server(0), server(1), &auth), 0); });
        amberw::do_cert_auth_cleanup(&auth);
        uint8_t kbk[amberw::kKbkBufferSize];
        uint32_t len = sizeof kbk;
        out = captured([&] {
            amberw::select_server(server(0));
            EXPECT_EQ(amberw::import_kbk_to_host(0, amberw::kCertAuthDerivedKey,
                                                 server(0)->session_handle, kbk, &len),
                      0);
            amberw::select_server(server(1));
            EXPECT_EQ(
                amberw::export_kbk_from_host(0, kbk, len, mechanism, server(1)->session_handle), 0);
        });
        EXPECT_EQ(len, 40u) << out;
        hsmsim::SecretBytes a, b;
        sim_->node(0).edit_state([&](hsmsim::HsmState &st) { a = st.backup().kbk[0]; });
        sim_->node(1).edit_state([&](hsmsim::HsmState &st) { b = st.backup().kbk[0]; });
        EXPECT_EQ(b, a) << out;
        EXPECT_NE(b, other);
    }
}

// A KBK from the card whose length is no multiple of the wrap's 8-byte
// block: the wrap under key 4 pads it, so its output is longer than the
// KBK and 8 and must fit the buffer it lands in; the node refuses what it
// cannot open and keeps its own KBK.
TEST_F(Clone, AnUnalignedKbkFromTheCardIsRefusedWithoutOverrun) {
    hsmsim::SecretBytes own(32, 0x4E);
    sim_->node(1).edit_state([&](hsmsim::HsmState &st) { st.backup().kbk[0] = own; });
    ASSERT_EQ(login("co1", hsmsim::kUserCO, 1), 0u);
    for (uint32_t len : {1u, 33u, 39u, 41u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> kbk(len, 0xA5);
        int rc = 0;
        std::string out = captured([&] {
            amberw::select_server(server(1));
            rc = amberw::export_kbk_from_host(0, kbk.data(), len,
                                              amberw::kCertAuthDerivedKeyWithCheck,
                                              server(1)->session_handle);
        });
        EXPECT_NE(rc, 0) << out;
        EXPECT_TRUE(has(out, "\tZym2ImportKBK failed with error 0x")) << out;
        hsmsim::SecretBytes now;
        sim_->node(1).edit_state([&](hsmsim::HsmState &st) { now = st.backup().kbk[0]; });
        EXPECT_EQ(now, own);
    }
}

}  // namespace
}  // namespace mgmttest

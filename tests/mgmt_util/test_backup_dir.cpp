// The backup directory the utility writes for a partition of a simulated
// cluster: the precursor flags from the operator's eKCVs, the questions
// before anything is deleted, the completeness policy with its signature
// and validation, and the failures that must not end in "Backup success".
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "backup_clusters_fixture.h"
#include "hook_tap.h"
#include "hsm_ops.h"

namespace mgmttest {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kBackupBegin = 168, kBackupUsers = 172, kBackupKey = 187;

std::vector<uint8_t> read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string upper_hex(const uint8_t *p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", p[i]);
        s += two;
    }
    return s;
}

// "backup.info" as its line formats give it for a precursor whose policy
// byte is the simulated node's: FIPS state 2, nothing else set.
std::string backup_info_text(const std::vector<uint8_t> &p) {
    return "Precursor version : 1\n"
           "eiDAS Policy : Disabled\n"
           "PBKDF2 Policy : Disabled\n"
           "Backup Constant : " +
           std::string(reinterpret_cast<const char *>(p.data() + 4)) +
           "\n"
           "Vendor eKCV : 0x" +
           upper_hex(p.data() + 36, 32) + "\nMCO eKCV : 0x" + upper_hex(p.data() + 68, 32) +
           "\nPCO eKCV : 0x" + upper_hex(p.data() + 100, 32) + "\nPrecursor MAC : 0x" +
           upper_hex(p.data() + 132, 32) +
           "\n"
           "Fips State : 2 [FIPS mode with single factor authentication]\n"
           "MTLS Enforce Policy : 0\n"
           "Backup for downgrade : No\n";
}

class BackupDirectory : public BackupClusters {
  protected:
    void SetUp() override {
        BackupClusters::SetUp();
        seed_keys();
        connect_cluster(sim_.get());
        ASSERT_EQ(login("co1", hsmsim::kUserCO), 0u);
    }
    void TearDown() override {
        amberw::set_prompt_input(nullptr);
        if (answers_) std::fclose(answers_);
        sim_->node(0).update([](hsmsim::NodeConfig &c) { c.backup_completeness.clear(); });
        BackupClusters::TearDown();
    }

    int backup(const std::string &dir, std::string *out, const char *vendor = nullptr,
               const char *mco = nullptr, const char *pco = nullptr, const char *cert = nullptr,
               int au = 1) {
        int rc = 0;
        *out = captured([&] {
            rc = amberw::backup_partition(server(0), dir.c_str(), amberw::kPreSharedKeys, vendor,
                                          mco, pco, cert, au);
        });
        return rc;
    }

    // The console answers the prompts read.
    void answer(const char *text) {
        answers_ = fmemopen(const_cast<char *>(text), std::strlen(text), "r");
        amberw::set_prompt_input(answers_);
    }

    // No backup runs on node 0 of A (every path ended its backup).
    static bool no_backup_running() {
        bool none = false;
        sim_->node(0).edit_state(
            [&](hsmsim::HsmState &st) { none = st.backup().backing_up.empty(); });
        return none;
    }

    // The partition certificate (type 8) of server 0 as a PEM file.
    std::string partition_cert() {
        std::vector<uint8_t> buf(8600);
        uint32_t len = static_cast<uint32_t>(buf.size());
        EXPECT_EQ(amberw::getCertCommand(server(0), 8, buf.data(), &len, 0, nullptr), 0);
        std::string path = dir_->file("partition-cert.pem");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char *>(buf.data()), len);
        return path;
    }

    FILE *answers_ = nullptr;
};

// The flags and eKCV fields the begin carries, and the eKCVs refused
// before it.
TEST_F(BackupDirectory, PrecursorFlagsFollowTheEkcvsGiven) {
    const std::string long_hex(65, 'a');
    struct Row {
        const char *vendor, *mco, *pco;
        int rc;
        uint32_t flags;  // of the begin, when it went out
        const char *says;
    } rows[] = {
        {nullptr, "0A1b", nullptr, 0, 9, "Backup success"},
        {"01", "02", "0x03", 0, 0x1D, "Backup success"},
        {nullptr, nullptr, nullptr, 0, 1, "Backup success"},
        {nullptr, "zz", nullptr, -1, 0, "\nInvalid MCO EKCV"},
        {long_hex.c_str(), nullptr, nullptr, -1, 0, "\nInvalid Vendor EKCV"},
        {nullptr, nullptr, "abc", -1, 0, "\nInvalid PCO EKCV"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.says);
        std::vector<uint8_t> begin;
        HookTap tap([&](ApiRequest *req, uint32_t rc) {
            if (req->opcode == kBackupBegin && req->n_in > 0) {
                auto *p = static_cast<uint8_t *>(req->in_ptr[0]);
                begin.assign(p, p + req->in_size[0]);
            }
            return rc;
        });
        std::string dir = new_dir("flags"), out;
        EXPECT_EQ(backup(dir, &out, r.vendor, r.mco, r.pco), r.rc) << out;
        EXPECT_TRUE(has(out, r.says)) << out;
        if (r.rc != 0) {
            EXPECT_TRUE(begin.empty()) << "refused before the begin";
            continue;
        }
        ASSERT_GE(begin.size(), 28u + 164u);
        EXPECT_EQ(amberw::get_be32(begin.data() + 8), r.flags);
        if (r.mco && r.flags == 9) {
            EXPECT_EQ(begin[28 + 68], 0x0A);
            EXPECT_EQ(begin[28 + 69], 0x1B);
        }
        if (r.flags == 0x1D)
            EXPECT_EQ(std::vector<uint8_t>({begin[28 + 36], begin[28 + 68], begin[28 + 100]}),
                      std::vector<uint8_t>({1, 2, 3}));
        std::vector<uint8_t> info = read_all(dir + "/backup.info"),
                             pre = read_all(dir + "/precursor.data");
        ASSERT_EQ(pre.size(), 164u);
        EXPECT_EQ(std::string(info.begin(), info.end()), backup_info_text(pre));
    }
}

// A directory with files asks once; "n" keeps them and nothing begins,
// "y" empties it of its files (a subdirectory stays).
TEST_F(BackupDirectory, ADirectoryWithFilesIsEmptiedOnlyAfterYes) {
    std::string dir = new_dir("not-empty"), out;
    std::ofstream(dir + "/old-1") << "x";
    std::ofstream(dir + "/old-2") << "y";
    fs::create_directories(dir + "/keep");
    answer("n\n");
    EXPECT_EQ(backup(dir, &out), -1) << out;
    EXPECT_TRUE(has(out, "\n'" + dir + "' is not empty, all files will be deleted.")) << out;
    EXPECT_TRUE(has(out, "Backup failed: operation cancelled.")) << out;
    EXPECT_EQ(join(dir_names(dir)), "keep old-1 old-2 ");
    EXPECT_TRUE(no_backup_running());

    answer("y\n");
    ASSERT_EQ(backup(dir, &out), 0) << out;
    auto names = dir_names(dir);
    EXPECT_EQ(std::count(names.begin(), names.end(), "old-1"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "keep"), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '?'), 1) << "asked once: " << out;
}

// Crypto users and appliance users may be missing; officers may not.
TEST_F(BackupDirectory, OnlyOfficersMustBeThere) {
    struct Row {
        uint32_t type;
        int rc;
        const char *says;
    } rows[] = {
        {amberw::kUserCU, 0, "Backup success"},
        {amberw::kUserAU, 0, "Backup success"},
        {amberw::kUserCO, 220, "BackupUsers failed for Partition Crypto Officers."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        HookTap tap([&](ApiRequest *req, uint32_t rc) {
            bool asked = req->opcode == kBackupUsers && req->n_in > 0 &&
                         amberw::get_be32(static_cast<uint8_t *>(req->in_ptr[0]) + 20) == r.type;
            return asked ? 220u : rc;
        });
        std::string dir = new_dir("users"), out;
        EXPECT_EQ(backup(dir, &out), r.rc) << out;
        EXPECT_TRUE(has(out, r.says)) << out;
        EXPECT_TRUE(no_backup_running());
    }
}

// A key that does not back up and a user file that cannot be written: the
// backup ends on the HSM and fails, with no "Backup success".
TEST_F(BackupDirectory, PartialBackupsFail) {
    {
        HookTap tap([](ApiRequest *req, uint32_t rc) {
            bool key_101 = req->opcode == kBackupKey && req->n_in > 0 &&
                           amberw::get_be32(static_cast<uint8_t *>(req->in_ptr[0]) + 28) == 101;
            return key_101 ? 0x12Cu : rc;
        });
        std::string dir = new_dir("key-fails"), out;
        EXPECT_NE(backup(dir, &out), 0) << out;
        EXPECT_TRUE(has(out, "backupPartition: BackupKey failure: ")) << out;
        EXPECT_TRUE(has(out, "Backup failed: 1 key(s) could not be backed up\n")) << out;
        EXPECT_FALSE(has(out, "Backup success")) << out;
        auto names = dir_names(dir);
        EXPECT_EQ(std::count(names.begin(), names.end(), "key_100_3"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "key_102_4"), 1) << "the others saved";
        EXPECT_TRUE(no_backup_running());
    }
    std::string dir = new_dir("user-fails"), out;
    // A directory with a file in it: no user file can take its place.
    fs::create_directories(dir + "/Crypto_user_5");
    std::ofstream(dir + "/Crypto_user_5/x") << "x";
    EXPECT_EQ(backup(dir, &out), -1) << out;
    EXPECT_TRUE(has(out, "Failed to open the file: " + dir + "/Crypto_user_5 \n")) << out;
    EXPECT_TRUE(has(out, "Backup failed: BackupEnd failure: ")) << out;
    EXPECT_FALSE(has(out, "Backup success")) << out;
    EXPECT_TRUE(no_backup_running());
}

// SHA-256 of the files in the validation order, computed here.
std::vector<uint8_t> validation_digest(const std::string &dir) {
    std::vector<std::string> files = {"precursor.data", "enc_config"};
    for (const char *stem : {"Crypto_officer_", "Crypto_user_", "Appliance_user_"})
        for (int i = 1; fs::exists(dir + "/" + stem + std::to_string(i)); ++i)
            files.push_back(stem + std::to_string(i));
    for (const char *key : {"key_3_1", "key_4_2", "key_100_3", "key_101_4", "key_102_5"})
        files.push_back(key);
    files.push_back("hash");
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (const std::string &f : files) {
        std::vector<uint8_t> b = read_all(dir + "/" + f);
        EVP_DigestUpdate(md, b.data(), b.size());
    }
    std::vector<uint8_t> out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, out.data(), &n);
    EVP_MD_CTX_free(md);
    return out;
}

// Completeness enforced: the certificate and the appliance-user flag are
// needed before the begin; the signature verifies with OpenSSL and the
// utility's validation, and fails after any file is changed or removed.
TEST_F(BackupDirectory, CompleteBackupsAreSignedAndValidated) {
    sim_->node(0).update([](hsmsim::NodeConfig &c) { c.backup_completeness = {"PARTITION_1"}; });
    std::string cert = partition_cert(), dir = new_dir("complete"), out;
    const std::string refused =
        "HSM_POLICY_ENFORCE_BACKUP_COMPLETENESS enabled, Partition certificate missing / backupAU "
        "flag unset";
    EXPECT_EQ(backup(dir, &out), -1) << out;
    EXPECT_TRUE(has(out, refused)) << out;
    EXPECT_EQ(backup(dir, &out, nullptr, nullptr, nullptr, cert.c_str(), 0), -1) << out;
    EXPECT_TRUE(has(out, refused)) << out;
    EXPECT_TRUE(dir_names(dir).empty()) << "refused before the begin";

    ASSERT_EQ(backup(dir, &out, nullptr, nullptr, nullptr, cert.c_str(), 1), 0) << out;
    EXPECT_TRUE(has(out, "Backup success")) << out;
    ASSERT_EQ(read_all(dir + "/signature").size(), 256u);

    // The signature against the certificate, with OpenSSL alone.
    FILE *f = std::fopen(cert.c_str(), "r");
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    EVP_PKEY *key = X509_get_pubkey(x);
    std::vector<uint8_t> digest = validation_digest(dir), sig = read_all(dir + "/signature");
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(pc), 1);
    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(pc, EVP_sha256());
    EXPECT_EQ(EVP_PKEY_verify(pc, sig.data(), sig.size(), digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_free(key);
    X509_free(x);

    EXPECT_EQ(amberw::validateCompleteBackup(dir.c_str(), cert.c_str()), 0);
    std::ofstream(dir + "/kbk") << "ignored";
    EXPECT_EQ(amberw::validateCompleteBackup(dir.c_str(), cert.c_str()), 0) << "kbk ignored";
    for (const char *file : {"precursor.data", "enc_config", "Crypto_officer_2", "Crypto_user_20",
                             "Appliance_user_1", "key_4_2", "key_101_4", "hash", "signature"}) {
        for (bool remove : {false, true}) {
            SCOPED_TRACE(std::string(file) + (remove ? " removed" : " flipped"));
            std::string copy = new_dir("complete-copy");
            fs::copy(dir, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            if (remove) {
                fs::remove(copy + "/" + file);
            } else {
                std::vector<uint8_t> b = read_all(copy + "/" + file);
                b[b.size() / 2] ^= 1;
                std::ofstream(copy + "/" + file, std::ios::binary)
                    .write(reinterpret_cast<char *>(b.data()),
                           static_cast<std::streamsize>(b.size()));
            }
            testing::internal::CaptureStdout();
            EXPECT_NE(amberw::validateCompleteBackup(copy.c_str(), cert.c_str()), 0);
            testing::internal::GetCapturedStdout();
        }
    }
}

// A digest over other bytes than the node sent: refused at the end, no
// signature, and the backup fails.
TEST_F(BackupDirectory, ACompletenessDigestThatDoesNotMatchIsRefused) {
    sim_->node(0).update([](hsmsim::NodeConfig &c) { c.backup_completeness = {"PARTITION_1"}; });
    std::string cert = partition_cert(), dir = new_dir("mismatch"), out;
    HookTap tap([](ApiRequest *req, uint32_t rc) {
        // The configuration the host saves (and digests) differs by a byte
        // from what the node sent.
        if (req->opcode == 170 && req->n_out > 1 && rc == 0)
            static_cast<uint8_t *>(req->out_ptr[1])[30] ^= 1;
        return rc;
    });
    EXPECT_EQ(backup(dir, &out, nullptr, nullptr, nullptr, cert.c_str(), 1), 0x12C) << out;
    EXPECT_TRUE(has(out, "Zym2BackupEnd3 failed: 0x12c\n")) << out;
    EXPECT_FALSE(has(out, "Backup success")) << out;
    EXPECT_FALSE(fs::exists(dir + "/signature"));
}

}  // namespace
}  // namespace mgmttest

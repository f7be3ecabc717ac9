// The key synchronisation wait and the attestation check through the
// shell's SDK seam: scripted member answers, no cluster, no pauses.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attest_check.h"
#include "commands.h"
#include "conventions.h"
#include "key_sync.h"
#include "shell_state.h"
#include "zym2_msg.h"

namespace keytest {
namespace {

using keyutil::shell_sdk;

constexpr StatusCode kRefused = 0xA9;  // a member that does not hold the key
constexpr uint64_t kPriv = 0x100, kPub = 0x101;

// What the fake members answer: per key, one "members holding it" count
// per poll (the last repeats); a find whose count is -1 sends nothing.
struct Script {
    std::vector<int> priv, pub;
    StatusCode find_status = 0;
    StatusCode delete_status = 0;
    std::vector<uint64_t> deleted;
    size_t priv_polls = 0, pub_polls = 0, sleeps = 0;
    int pending_ok = 0;  // the count the next cluster-status read reports
};
Script *script = nullptr;

int next_count(std::vector<int> &counts, size_t *polls) {
    size_t i = *polls < counts.size() ? *polls : counts.size() - 1;
    ++*polls;
    return counts[i];
}

StatusCode fake_find(uint32_t, uint64_t key, uint32_t *request_id) {
    int ok = key == kPub ? next_count(script->pub, &script->pub_polls)
                         : next_count(script->priv, &script->priv_polls);
    if (ok < 0) return 0x40000047;
    script->pending_ok = ok;
    *request_id = 500;
    return script->find_status;
}
StatusCode fake_delete(uint32_t, uint64_t key, uint32_t *request_id) {
    script->deleted.push_back(key);
    script->pending_ok = 3;
    *request_id = 600;
    return script->delete_status;
}
StatusCode fake_status(uint32_t, uint8_t *out, uint32_t) {
    ClusterStatusEntry e[32];
    for (int i = 0; i < 32; ++i) e[i] = {-1, 0};
    for (int i = 0; i < 3; ++i)
        e[i] = {i, i < script->pending_ok ? 0 : static_cast<int32_t>(kRefused)};
    std::memcpy(out, e, sizeof e);
    return 0;
}
void fake_sleep() {
    ++script->sleeps;
}

// The cluster status lines of three members, `ok` of them holding the key.
std::string status_lines(int ok) {
    std::string s = "\n\tCluster Status:\n";
    char line[200];
    for (int i = 0; i < 3; ++i) {
        StatusCode st = i < ok ? 0 : kRefused;
        std::snprintf(line, sizeof line, "\tNode id %d status: 0x%08x : %s\n", i, st,
                      Zym2ResultAsString(st));
        s += line;
    }
    return s;
}
std::string poll_lines(const char *which, int poll, int ok) {
    char head[100];
    std::snprintf(head, sizeof head, "\n\tChecking %skey status (%d seconds)..\n", which, poll);
    return head + status_lines(ok);
}
std::string delete_lines(StatusCode st) {
    char line[300];
    std::snprintf(line, sizeof line, "\n\tZym3DeleteKey returned: 0x%02x %s%s\n", st,
                  st == 0 ? ": " : "\n\n\t", Zym2ResultAsString(st));
    return line + status_lines(3);
}

class KeySyncWait : public ::testing::Test {
  protected:
    void SetUp() override {
        script = &s_;
        shell_sdk.find_single_key = &fake_find;
        shell_sdk.delete_key = &fake_delete;
        shell_sdk.cluster_status = &fake_status;
        shell_sdk.sleep_second = &fake_sleep;
    }
    void TearDown() override {
        shell_sdk = keyutil::real_shell_sdk();
        script = nullptr;
    }
    StatusCode single(uint8_t min, uint32_t timeout, uint32_t ok, uint32_t answered,
                      std::string *out) {
        testing::internal::CaptureStdout();
        StatusCode st =
            keyutil::wait_for_key_sync(1, kPriv, {min, timeout}, ok, answered,
                                       "\n\tSymmetric Key Created.  Key Handle: %llu\n");
        *out = testing::internal::GetCapturedStdout();
        return st;
    }
    StatusCode pair(uint8_t min, uint32_t timeout, std::string *out) {
        testing::internal::CaptureStdout();
        StatusCode st = keyutil::wait_for_key_pair_sync(1, kPub, kPriv, {min, timeout}, 1, 3,
                                                        "\n\tpair: public %llu private %llu\n");
        *out = testing::internal::GetCapturedStdout();
        return st;
    }
    Script s_;
};

TEST_F(KeySyncWait, TimeoutThreePollsFourTimesThenDeletes) {
    s_.priv = {1};
    s_.delete_status = 0;
    std::string out;
    EXPECT_EQ(single(2, 3, 1, 3, &out), 0u);
    std::string want;
    for (int p = 0; p <= 3; ++p) want += poll_lines("", p, 1);
    want += "Couldn't verify key sync on 2 servers\nRolling back" + delete_lines(0);
    EXPECT_EQ(out, want);
    EXPECT_EQ(s_.sleeps, 4u);
    EXPECT_EQ(s_.deleted, std::vector<uint64_t>{kPriv});
}

TEST_F(KeySyncWait, TimeoutTwoPollsThreeTimes) {
    s_.priv = {1};
    std::string out;
    single(2, 2, 1, 3, &out);
    EXPECT_EQ(s_.priv_polls, 3u);
    EXPECT_EQ(s_.deleted.size(), 1u);
}

TEST_F(KeySyncWait, NoTimeLimitPollsUntilReached) {
    s_.priv = {1, 1, 1, 1, 1, 2};
    s_.find_status = 0;
    std::string out;
    EXPECT_EQ(single(2, 0, 1, 3, &out), 0u);
    std::string want;
    for (int p = 0; p < 5; ++p) want += poll_lines("", p, 1);
    want += poll_lines("", 5, 2) + "\n\tSymmetric Key Created.  Key Handle: 256\n";
    EXPECT_EQ(out, want);
    EXPECT_TRUE(s_.deleted.empty());
}

TEST_F(KeySyncWait, SuccessGivesTheLastFindsStatus) {
    s_.priv = {3};
    s_.find_status = 0x30000081;
    std::string out;
    EXPECT_EQ(single(3, 5, 1, 3, &out), 0x30000081u);
}

TEST_F(KeySyncWait, AllAnsweredMembersHoldTheKey) {
    std::string out;
    EXPECT_EQ(single(4, 3, 3, 3, &out), 0u);
    EXPECT_EQ(out,
              "\n Not a valid min_srv count, please check the number of servers in cluster !!"
              "\n Key generation succesful in all servers 3 present in the cluster\n");
    EXPECT_EQ(s_.sleeps, 0u);
    EXPECT_TRUE(s_.deleted.empty());
}

TEST_F(KeySyncWait, FailedFindSaysSoAndKeepsPolling) {
    s_.priv = {-1, 2};
    std::string out;
    EXPECT_EQ(single(2, 3, 1, 3, &out), 0u);
    char failed[200];
    std::snprintf(failed, sizeof failed, "\n\tZym3FindSingleKey returned : 0x%02x : %s\n",
                  0x40000047u, Zym2ResultAsString(0x40000047));
    EXPECT_EQ(out, "\n\tChecking key status (0 seconds)..\n\n\tChecking key status failed" +
                       std::string(failed) + poll_lines("", 1, 2) +
                       "\n\tSymmetric Key Created.  Key Handle: 256\n");
}

TEST_F(KeySyncWait, FailingDeleteGivesItsStatus) {
    s_.priv = {1};
    s_.delete_status = kRefused;
    std::string out;
    EXPECT_EQ(single(2, 1, 1, 3, &out), kRefused);
    EXPECT_NE(out.find(delete_lines(kRefused)), std::string::npos) << out;
}

TEST_F(KeySyncWait, PairWithLaggingPublicKeyIsKept) {
    s_.priv = {2};
    s_.pub = {1};
    s_.find_status = 0;
    std::string out;
    EXPECT_EQ(pair(2, 1, &out), 0u);
    std::string want;
    for (int p = 0; p <= 1; ++p) want += poll_lines("private ", p, 2) + poll_lines("public ", p, 1);
    want += "\n\tpair: public 257 private 256\n";
    EXPECT_EQ(out, want);
    EXPECT_TRUE(s_.deleted.empty());
}

TEST_F(KeySyncWait, PairWithShortPrivateKeyIsRolledBackPublicFirst) {
    s_.priv = {1};
    s_.pub = {2};
    s_.delete_status = 0;
    std::string out;
    EXPECT_EQ(pair(2, 1, &out), 0u);
    EXPECT_EQ(s_.deleted, (std::vector<uint64_t>{kPub, kPriv}));
    EXPECT_NE(out.find("Couldn't verify key sync on 2 servers\nRolling back" + delete_lines(0) +
                       delete_lines(0)),
              std::string::npos)
        << out;
}

TEST_F(KeySyncWait, PairRollBackGivesThePrivateDeletionsStatus) {
    s_.priv = {1};
    s_.pub = {1};
    s_.delete_status = kRefused;
    std::string out;
    EXPECT_EQ(pair(2, 0 + 1, &out), kRefused);
}

// ---- attestation ----

struct Pki {
    EVP_PKEY *key = nullptr;
    std::string cert_pem;
};

Pki make_pki() {
    Pki p;
    p.key = EVP_RSA_gen(2048);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, p.key);
    X509_sign(x, p.key, EVP_sha256());
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    p.cert_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(x);
    return p;
}

// The reply's bytes followed by the signature over their SHA-256: a raw
// PKCS#1 v1.5 type-1 block, or with a DigestInfo when `digest_info`.
std::vector<uint8_t> attested(EVP_PKEY *key, const std::vector<uint8_t> &data, bool digest_info) {
    uint8_t digest[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(c);
    if (digest_info) EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    uint8_t sig[256];
    size_t len = sizeof sig;
    EXPECT_EQ(EVP_PKEY_sign(c, sig, &len, digest, 32), 1);
    EVP_PKEY_CTX_free(c);
    std::vector<uint8_t> out = data;
    out.insert(out.end(), sig, sig + len);
    return out;
}

std::string served_cert;
StatusCode cert_status = 0;
StatusCode fake_cert(uint32_t, uint32_t type, uint8_t *buf, uint32_t *len) {
    EXPECT_EQ(type, 16u);
    if (cert_status) return cert_status;
    std::memcpy(buf, served_cert.data(), served_cert.size());
    *len = static_cast<uint32_t>(served_cert.size());
    return 0;
}

class Attestation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new Pki(make_pki());
        foreign_ = new Pki(make_pki());
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(pki_->key);
        EVP_PKEY_free(foreign_->key);
        delete pki_;
        delete foreign_;
    }
    void SetUp() override {
        shell_sdk.get_cert = &fake_cert;
        served_cert = pki_->cert_pem;
        cert_status = 0;
    }
    void TearDown() override { shell_sdk = keyutil::real_shell_sdk(); }
    int check(const std::vector<uint8_t> &reply, std::string *out) {
        testing::internal::CaptureStdout();
        int r = keyutil::verifyAttestation(1, reply.data(), reply.size());
        *out = testing::internal::GetCapturedStdout();
        return r;
    }
    static Pki *pki_, *foreign_;
    const std::vector<uint8_t> data_ = std::vector<uint8_t>(696, 0x5A);
};
Pki *Attestation::pki_ = nullptr;
Pki *Attestation::foreign_ = nullptr;

const char *kPass = "\n\tAttestation Check : [PASS]\n";
const char *kFail = "\n\tAttestation Check : [FAIL]\n";
const std::string kMissing =
    "Signature is not generated, skipping attestation check" + std::string(kFail);

TEST_F(Attestation, RawDigestSignaturePasses) {
    std::string out;
    EXPECT_EQ(check(attested(pki_->key, data_, false), &out), 0);
    EXPECT_EQ(out, kPass);
}

TEST_F(Attestation, RefusedReplies) {
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;
        std::string printed;
    };
    std::vector<uint8_t> flipped = attested(pki_->key, data_, false);
    flipped[10] ^= 1;
    std::vector<uint8_t> zero_sig = data_;
    zero_sig.resize(data_.size() + 256, 0);
    const Case cases[] = {
        {"flipped byte", flipped, kFail},
        {"with DigestInfo", attested(pki_->key, data_, true), kFail},
        {"zero signature", zero_sig, kMissing},
        {"256 bytes", std::vector<uint8_t>(256, 7), kMissing},
        {"nothing", {}, kMissing},
        {"foreign key", attested(foreign_->key, data_, false), kFail},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(check(c.reply, &out), 1) << c.name;
        EXPECT_EQ(out, c.printed) << c.name;
    }
}

TEST_F(Attestation, NoCertificate) {
    cert_status = 0xE7;
    std::string out;
    EXPECT_EQ(check(attested(pki_->key, data_, false), &out), 1);
    EXPECT_EQ(out, "\n\tFailed to get certificate to verify attestation : " +
                       std::string(Zym2ResultAsString(0xE7)));
    cert_status = 0;
    served_cert = "not a certificate";
    EXPECT_EQ(check(attested(pki_->key, data_, false), &out), 1);
    EXPECT_EQ(out, "Certificate null" + std::string(kFail));
}

// ---- the user list's pages ----

// Users 1..total with ids equal to their place; pages from `empty_from` on
// hold no entry whatever the count says.
struct UserPages {
    uint32_t total = 0;
    uint32_t empty_from = 0xFFFFFFFF;
    std::vector<uint32_t> starts;
    uint32_t pages = 0;
};
UserPages *pages = nullptr;

StatusCode fake_list(uint32_t, uint32_t start, UserListEntry *entries, uint32_t *count,
                     uint32_t *total, uint32_t *) {
    *total = pages->total;
    if (!entries) {
        *count = pages->total;
        return 0;
    }
    pages->starts.push_back(start);
    const uint32_t page = pages->pages++;
    uint32_t n = 0;
    if (page < pages->empty_from)
        for (uint32_t id = start + 1; id <= pages->total && n < *count; ++id, ++n) {
            uint8_t *e = reinterpret_cast<uint8_t *>(&entries[n]);
            e[0] = uint8_t(id >> 24), e[1] = uint8_t(id >> 16), e[2] = uint8_t(id >> 8),
            e[3] = uint8_t(id);
            e[7] = 1;
            std::snprintf(entries[n].name, sizeof entries[n].name, "u%u", id);
        }
    *count = n;
    return 0;
}

class UserListPages : public ::testing::Test {
  protected:
    void SetUp() override {
        pages = &p_;
        shell_sdk.list_users = &fake_list;
    }
    void TearDown() override {
        shell_sdk = keyutil::real_shell_sdk();
        pages = nullptr;
    }
    std::string run() {
        char program[] = "Zym3Util", word[] = "listUsers";
        char *argv[] = {program, word, nullptr};
        testing::internal::CaptureStdout();
        EXPECT_EQ(keyutil::listUsers(2, argv), 0u);
        return testing::internal::GetCapturedStdout();
    }
    UserPages p_;
};

TEST_F(UserListPages, EachPageStartsAfterTheLastUserReceived) {
    p_.total = 450;
    const std::string out = run();
    EXPECT_EQ(p_.starts, (std::vector<uint32_t>{0, 200, 400}));
    EXPECT_NE(out.find("\t450\t       450\tCU\t\tu450"), std::string::npos);
}

TEST_F(UserListPages, APageWithoutEntriesEndsTheFetch) {
    p_.total = 450;
    p_.empty_from = 1;
    const std::string out = run();
    EXPECT_EQ(p_.pages, 2u) << "the empty page is the last asked for";
    EXPECT_NE(out.find("\t200\t       200\tCU"), std::string::npos);
    EXPECT_EQ(out.find("\t201\t"), std::string::npos);
    EXPECT_NE(out.find("\n\tZym3ListUsers returned: 0x00 : "), std::string::npos) << out;
}

}  // namespace
}  // namespace keytest

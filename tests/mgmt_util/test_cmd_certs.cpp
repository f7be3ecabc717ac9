// The certificate commands of the shell against three simulated nodes with
// an officer logged in everywhere: argument rows that send nothing, the
// CAUTION rules of storeCert, a store and get round trip, the CSR checked
// with OpenSSL, and the rotation's files and mechanisms.
#include <openssl/x509.h>

#include "child_process.h"
#include "shell_commands_fixture.h"
#include "zym2_msg.h"

namespace mgmttest {

namespace {

constexpr uint16_t kStore = 2, kCsr = 3, kGet = 4, kRemove = 9;

class CertCommands : public ShellCommands {
  protected:
    uint64_t sent(uint16_t opcode) {
        uint64_t n = 0;
        for (uint32_t id = 0; id < 3; ++id) n += requests(id, MSG_CLASS_CERT, opcode);
        return n;
    }
    std::string path(const std::string &name) { return dir_->file(name); }

    // The test CA's certificate as DER: what the node keeps and gives back.
    std::string ca_der() {
        FILE *f = std::fopen(pki_->ca_cert.c_str(), "r");
        X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        unsigned char *der = nullptr;
        int len = x ? i2d_X509(x, &der) : 0;
        std::string out(reinterpret_cast<char *>(der), len > 0 ? static_cast<size_t>(len) : 0);
        OPENSSL_free(der);
        X509_free(x);
        return out;
    }
};

// getCert's type and slot rules; "8x" is not a type. Nothing is sent.
TEST_F(CertCommands, GetCertRowsSendNothing) {
    const std::string out = path("out.cert");
    struct Row {
        std::string args, printed;
    } rows[] = {
        {"128", "getCert: SlotNumber is mandatory to PARTITION_TA Certificate.\n"},
        {"8 1", "getCert: SlotNumber is valid for PARTITION_TA Certificate only.\n"},
        {"3", "getCert failed: invalid certificate type\n"},
        {"8x", "getCert failed: invalid certificate type\n"},
        {"128 1x", "getCert failed: failed to read slot number.\n"},
    };
    run("server 0");
    const uint64_t before = sent(kGet);
    for (const Row &r : rows) EXPECT_EQ(run("getCert " + out + " " + r.args), r.printed) << r.args;
    EXPECT_EQ(sent(kGet), before);
}

// storeCert: type 8 in global mode is refused after the CAUTION; in server
// mode other types go without a question; slot and version belong to 128.
TEST_F(CertCommands, StoreCertRowsSendNothing) {
    const std::string cert = path("ca.der");
    write_bytes(cert, ca_der());
    const std::string caution = std::string(amberw::warning) + "\nDo you want to continue(y/n)?";
    const uint64_t before = sent(kStore);
    answer("n\ny\ny\n");
    EXPECT_EQ(run("storeCert " + cert + " 8"), caution + "Operation cancelled.\n");
    EXPECT_EQ(run("storeCert " + cert + " 8"),
              caution +
                  "storeCert: partition certificate signed by the partition owner is not "
                  "allowed in global mode.\n");
    EXPECT_EQ(run("storeCert " + cert + " 128 1 0"),
              caution +
                  "storeCert: SlotNumber and VersionNumber are mandatory to PARTITION_TA "
                  "Certificate.\n");
    run("server 1");
    EXPECT_EQ(run("storeCert " + cert + " 4 1 2"),
              "storeCert: SlotNumber and VersionNumber are valid for PARTITION_TA Certificate "
              "only.\n");
    EXPECT_EQ(run("storeCert " + cert + " 4x"), "storeCert: failed to read cert type.\n");
    EXPECT_EQ(run("storeCert " + cert + " 128 1 v"), "storeCert: failed to read version number.\n");
    const std::string big = path("big.der");
    write_bytes(big, std::string(8601, 'c'));
    // The SDK's reader names the size first.
    const std::string refused = run("storeCert " + big + " 4");
    EXPECT_TRUE(has(refused, "file_size = 8601, buffer_size = 8600")) << refused;
    EXPECT_TRUE(has(refused, "\nFailed to read cert file " + big + "\n")) << refused;
    EXPECT_EQ(sent(kStore), before);
}

// A trust anchor stored in server mode comes back byte for byte with its
// version; the partition's CSR is one OpenSSL reads and verifies.
TEST_F(CertCommands, StoreGetRoundTripAndCsr) {
    const std::string cert = path("ta.der"), back = path("back.der"), csr = path("p.csr");
    write_bytes(cert, ca_der());
    run("server 2");
    answer("y\n");
    EXPECT_EQ(run("storeCert " + cert + " 128 2 7"),
              std::string(amberw::warning) + "\nDo you want to continue(y/n)?storeCert success\n");
    EXPECT_EQ(run("getCert " + back + " 128 2"), "\tVersion of certificate: 7\ngetCert success\n");
    EXPECT_EQ(read_bytes(back), read_bytes(cert));
    EXPECT_EQ(run("getCertReq " + csr), "getCertReq success\n");
    const std::string der = read_bytes(csr);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    X509_REQ *req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) {
        BIO *bio = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
        req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    ASSERT_NE(req, nullptr) << der.size();
    EVP_PKEY *key = X509_REQ_get0_pubkey(req);
    EXPECT_EQ(X509_REQ_verify(req, key), 1);
    X509_REQ_free(req);
    EXPECT_EQ(sent(kCsr) > 0, true);
    const std::string nowhere = path("no/such/dir/p.csr");
    std::string out = run("getCertReq " + nowhere);
    EXPECT_TRUE(has(out, "getCertReq failed: unable to write cert into '" + nowhere + "'\n"))
        << out;
}

// rotateCert: subject 4 only; mechanisms 1-8 but 4 and 5, or 20; three
// files of 1..4096 bytes, checked before anything is sent.
TEST_F(CertCommands, RotateCertRows) {
    const std::string a = path("potac"), b = path("poac"), s = path("sig");
    const std::string big = path("big"), empty = path("empty");
    write_bytes(a, std::string(4096, 'a'));
    write_bytes(b, std::string(100, 'b'));
    write_bytes(s, std::string(256, 's'));
    write_bytes(big, std::string(4097, 'x'));
    write_bytes(empty, "");
    const std::string files = " " + a + " " + b + " " + s + " ";
    struct Row {
        std::string line, printed;
    } rows[] = {
        {"rotateCert 3" + files + "1", "\n\tError: Invalid certificate owner\n"},
        {"rotateCert 4" + files + "4", "\n\tError: Invalid signature Mechanism\n"},
        {"rotateCert 4" + files + "5", "\n\tError: Invalid signature Mechanism\n"},
        {"rotateCert 4" + files + "9", "\n\tError: Invalid signature Mechanism\n"},
        {"rotateCert 4" + files + "0", "\n\tError: Invalid signature Mechanism\n"},
        {"rotateCert 4" + files + "2x", "\n\tError: Invalid signature Mechanism\n"},
        {"rotateCert 4 " + big + " " + b + " " + s + " 1",
         "\n\tError: Invalid POTAC certificate length 4097\n"},
        {"rotateCert 4 " + a + " " + big + " " + s + " 1",
         "\n\tError: Invalid POAC certificate length 4097\n"},
        {"rotateCert 4 " + a + " " + b + " " + big + " 1",
         "\n\tError: Invalid signature length 4097\n"},
        {"rotateCert 4 " + a + " " + empty + " " + s + " 1",
         "\n\tError: Failed to allocate memory for POAC cert\n"},
    };
    const uint64_t before = sent(kStore);
    for (const Row &r : rows) EXPECT_EQ(run(r.line), r.printed) << r.line;
    EXPECT_EQ(sent(kStore), before);
    run("server 0");
    EXPECT_EQ(run("rotateCert 4" + files + "20"), "rotateCert success\n");
    EXPECT_EQ(run("rotateCert 4" + files + "8"), "rotateCert success\n");
    EXPECT_EQ(sent(kStore), before + 2);
}

// Store, get and remove in both modes against a hand-written transcript:
// a CAUTION answered "n" then "y", and a failing node answered R, I, A.
TEST_F(CertCommands, CertificateTranscript) {
    write_bytes(path("ta.der"), ca_der());
    hsmsim::AnswerFault store_fault;
    store_fault.command = hsmsim::CommandKey{MSG_CLASS_CERT, kStore};
    store_fault.hsm_status = 0x9B;
    store_fault.times = 2;
    sim_->node(1).faults().add(store_fault);
    hsmsim::AnswerFault remove_fault = store_fault;
    remove_fault.command = hsmsim::CommandKey{MSG_CLASS_CERT, kRemove};
    remove_fault.times = 1;
    sim_->node(1).faults().add(remove_fault);
    answer("n\ny\nR\nI\ny\nA\n");
    const std::string ta = path("ta.der"), back = path("back.der");
    EXPECT_EQ(transcript({"storeCert " + ta + " 128 1 3", "storeCert " + ta + " 128 1 3",
                          "server 0", "getCert " + back + " 128 1", "getCert " + back + " 3",
                          "exit", "removeCert 128 1"}),
              golden("cert_commands.txt"));
}

// The installed program from a pipe: the rows it refuses before sending,
// in both modes, against a hand-written transcript (no login is needed for
// a command that ends before its request).
TEST_F(CertCommands, ProgramRefusesRowsBeforeSending) {
    const std::string f = path("any.bin");
    write_bytes(f, "x");
    const std::string script =
        "getToken 5 co_admin T\ngetToken 3 co_admin T 7\ngetMValue 5\n"
        "setTokenTimeout -a 0\nserver 1\ngetCert T 128\ngetCert T 8x\n"
        "rotateCert 3 " +
        f + " " + f + " " + f + " 1\nrotateCert 4 " + f + " " + f + " " + f + " 9\nexit\nquit\n";
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(AMBERW_MGMT_UTIL, {write_conf({{}})}));
    p.say(script);
    p.close_input();
    EXPECT_EQ(p.wait(nullptr, std::chrono::milliseconds(60000)), 0);
    std::string out = p.rest();
    const size_t first = out.find("orvmgmt>");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.substr(first), golden("cert_quorum_refusals.txt"));
}

}  // namespace

}  // namespace mgmttest

// The session commands on a pseudo-terminal, as an operator types them:
// logins of each type, the login state and logout on every node, contexts
// and user authorization, line editing and history, end of input; then the
// certificate read, the status text, the audit data and an attested reply.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "attest_check.h"
#include "conventions.h"
#include "crypto_host.h"
#include "shell_rig.h"
#include "zym2_certs.h"
#include "shell_state.h"
#include "zym2_keys.h"
#include "zym3.h"

namespace keytest {
namespace {

using awtest::PtyStep;
using cryptotest::Bytes;
using cryptotest::import_known_key;

const std::string kPrompt = "Command: ";

// Every line typed at the prompt, then `exit`.
std::vector<PtyStep> at_prompt(const std::vector<PtyStep> &lines) {
    std::vector<PtyStep> steps = lines;
    steps.push_back({kPrompt, "exit\n"});
    return steps;
}

class ShellLogin : public ClusterSuite<false> {
  protected:
    Env home() { return {{"HOME", dir_.path()}, {"TERM", "xterm"}}; }
    awtest::PtyRun interactive(const std::vector<PtyStep> &steps) {
        awtest::PtyRun r = run_shell_pty({}, steps, home(), dir_.path());
        EXPECT_TRUE(r.all_steps) << r.screen;
        EXPECT_EQ(r.exit_code, 0) << r.screen;
        return r;
    }
    // The user type a node saw in its last login request (opcode 13).
    size_t logins_seen() {
        size_t n = 0;
        for (uint32_t i = 0; i < 3; ++i) n += sim().log().count(i, 'V', 13).requests;
        return n;
    }
};

TEST_F(ShellLogin, CryptoUserLogsInShowsStateAndLogsOutEverywhere) {
    const std::string ok = Zym2ResultAsString(0);
    awtest::PtyRun r = interactive(at_prompt({
        {kPrompt, "loginHSM -u CU -s cu1\n"},
        {"Enter password: ", std::string(roadtest::kPassword) + "\n"},
        {kPrompt, "loginStatus\n"},
        {kPrompt, "logoutHSM\n"},
        {kPrompt, "loginStatus\n"},
    }));
    const std::string screen = normalise(r.screen);
    EXPECT_NE(screen.find("\n\tZym3LoginHSM returned: 0x00 : " + ok + "\n" + cluster_ok()),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\tCU has logged-in"), std::string::npos);
    EXPECT_NE(screen.find("\n\tZym3LogoutHSM returned: 0x00 : " + ok + "\n" + cluster_ok()),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\tNo user has logged-in"), std::string::npos);
    EXPECT_EQ(screen.find(roadtest::kPassword), std::string::npos) << "the password is not shown";
}

TEST_F(ShellLogin, OfficerAndRefusedTypes) {
    awtest::PtyRun r = interactive(at_prompt({
        {kPrompt, "loginHSM -u co -s co1\n"},
        {kPrompt, "loginHSM -u CO\n"},
        {kPrompt, "loginHSM -u CO -s co1\n"},
        {"Enter password: ", std::string(kCoPassword) + "\n"},
        {kPrompt, "loginStatus\n"},
    }));
    const std::string screen = normalise(r.screen);
    EXPECT_NE(screen.find("\n\tError: Invalid user type specified.\n\nDescription"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\n\tError: Username (-s) is missing.\n\nDescription"),
              std::string::npos);
    // The officer's type (2) reaches the daemon, which logs in crypto users
    // only and refuses it itself.
    EXPECT_NE(screen.find("\n\tZym3LoginHSM returned: 0xdb \n\n\t" +
                          std::string(Zym2ResultAsString(219)) + "\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(rig().daemon_log().find("Unsupported user type"), std::string::npos);
    EXPECT_NE(screen.find("\tNo user has logged-in"), std::string::npos) << screen;
}

// "-2fa" makes the crypto user's type 4, which the SDK sends as a crypto
// user (1) marked two-factor: the daemon takes it and the nodes log cu1 in
// as a crypto user.
TEST_F(ShellLogin, TwoFactorCryptoUserTravelsAsCryptoUser) {
    const size_t before = logins_seen();
    awtest::PtyRun r = interactive(at_prompt({
        {kPrompt, "loginHSM -u CU -s cu1 -2fa\n"},
        {"Enter password: ", std::string(roadtest::kPassword) + "\n"},
        {kPrompt, "loginStatus\n"},
        {kPrompt, "logoutHSM\n"},
    }));
    const std::string screen = normalise(r.screen);
    EXPECT_NE(screen.find("\n\tZym3LoginHSM returned: 0x00 : "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\tCU has logged-in"), std::string::npos) << screen;
    EXPECT_GT(logins_seen(), before) << "the login reached the nodes";
}

TEST_F(ShellLogin, ContextsAndUserAuthorization) {
    // A key of cu1 on every node, made through the test's own session.
    ASSERT_EQ(Zym2LoginHSM(rig().session(), ZYM2_USER_CU, roadtest::kUser, 3,
                           reinterpret_cast<const uint8_t *>(roadtest::kPassword),
                           static_cast<uint32_t>(std::strlen(roadtest::kPassword))),
              0u);
    const uint64_t key = import_known_key(rig().session(), 31, Bytes(32, 0x11));
    ASSERT_NE(key, 0u);
    const std::string handle_line = "Context handle is ";
    auto context_of = [&](const std::string &screen) {
        size_t at = screen.rfind(handle_line);
        return screen.substr(at + handle_line.size(),
                             screen.find_first_of("\r\n", at) - at - handle_line.size());
    };
    awtest::PtyRun r = interactive(at_prompt({
        {kPrompt, "loginHSM -u CU -s cu1\n"},
        {"Enter password: ", std::string(roadtest::kPassword) + "\n"},
        {kPrompt, "allocContext\n"},
        {kPrompt, "",
         [&](const std::string &screen) {
             return "authUser -s cu1 -hpswd -k " + std::to_string(key) + " -c " +
                    context_of(screen) + "\n";
         }},
        {"Enter password: ", std::string(roadtest::kPassword) + "\n"},
        {kPrompt, "",
         [&](const std::string &screen) { return "freeContext -c " + context_of(screen) + "\n"; }},
        {kPrompt, "logoutHSM\n"},
    }));
    const std::string ok = Zym2ResultAsString(0);
    const std::string screen = normalise(r.screen);
    EXPECT_NE(screen.find("\n\tZym2AllocContext3 returned: 0x00 : " + ok + "\nContext handle is "),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\n\tZymAuthorizeUser returned: 0x00 : " + ok + "\n"), std::string::npos)
        << screen;
    EXPECT_EQ(between(screen, "ZymAuthorizeUser returned", "Command:").find("Cluster Status"),
              std::string::npos)
        << "no cluster status after authUser";
    EXPECT_NE(screen.find("\n\tZym2FreeContext3 returned: 0x00 : " + ok + "\n"), std::string::npos)
        << screen;
    Zym2LogoutHSM2(rig().session());
}

TEST_F(ShellLogin, LineEditingHistoryAndEndOfInput) {
    const std::string left = "\x1b[D", up = "\x1b[A";
    const std::string line = "\n\tError Code 7 maps to " + std::string(Zym2ResultAsString(7));
    // Each key is typed at the prompt that follows a command's output: the
    // line editor prints the prompt again when it redraws an edited or
    // recalled line, and an end of input typed while the terminal is still
    // in its ordinary line mode (a command running, or the prompt printed
    // before the editor took the terminal) is kept as an empty character
    // the editor later reads as no end at all.
    awtest::PtyRun r =
        run_shell_pty({},
                      {
                          // "Error2String -r 7", typed as "-r 7" then the word
                          // moved in front with the cursor keys.
                          {kPrompt, "-r 7" + left + left + left + left + "Error2String \n"},
                          {line, ""},
                          {kPrompt, up + "\n"},
                          {line, ""},
                          awtest::editing_step(kPrompt, "\x04"),
                      },
                      home(), dir_.path());
    EXPECT_TRUE(r.all_steps) << r.screen;
    EXPECT_EQ(r.exit_code, 0) << r.screen;
    const std::string screen = normalise(r.screen);
    size_t first = screen.find(line);
    ASSERT_NE(first, std::string::npos) << screen;
    EXPECT_NE(screen.find(line, first + 1), std::string::npos) << "recalled from history";
    // The history stays in memory.
    EXPECT_FALSE(std::filesystem::exists(dir_.file(".editrc_history")));
    for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find("hist"), std::string::npos) << e.path();
}

// ---- certificates, status texts, audit data, attestation ----

class ShellTools : public ClusterSuite<true> {};

// A node makes the key of its own certificates on first use, on its engine:
// one that takes longer over it than the daemon waits for a silent
// management connection (at least the engine's time, as the run shows)
// still answers its pings meanwhile, so the certificate is read and the node
// stays in the cluster.
TEST_F(ShellTools, ACertificateKeyMadeSlowlyKeepsTheNodeInTheCluster) {
    const auto engine_time = std::chrono::milliseconds(6500);
    hsmsim::Liveness slow;
    slow.engine_time = engine_time;
    for (uint32_t n = 0; n < 3; ++n) {
        sim().node(n).edit_state([](hsmsim::HsmState &s) {
            s.admin.node_key.reset();
            for (uint32_t type : {2u, 8u, 16u}) s.admin.certs.erase(type);
        });
        sim().node(n).faults().set_liveness(slow);
    }
    const auto start = std::chrono::steady_clock::now();
    awtest::PtyRun pty = run_shell_pty({"singlecmd", "loginHSM", "-u", "CU", "-s", "cu1", "getCert",
                                        "-f", dir_.file("slow.pem"), "-s", "16"},
                                       password_steps(roadtest::kPassword), {}, dir_.path());
    const auto took = std::chrono::steady_clock::now() - start;
    for (uint32_t n = 0; n < 3; ++n) sim().node(n).faults().clear();
    const std::string out = normalise(pty.screen);
    EXPECT_EQ(pty.exit_code, 0) << out;
    EXPECT_NE(
        out.find("\n\tZym3GetCert() returned 0 :" + std::string(Zym2ResultAsString(0)) + "\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("Connection lost"), std::string::npos) << out;
    EXPECT_GE(took, engine_time) << "the key was made on the engine";
}

TEST_F(ShellTools, CertificateOfSubject16IsPem) {
    const std::string file = dir_.file("cert16.pem");
    // Certificates are read by a logged-in user.
    awtest::PtyRun pty = run_shell_pty(
        {"singlecmd", "loginHSM", "-u", "CU", "-s", "cu1", "getCert", "-f", file, "-s", "16"},
        password_steps(roadtest::kPassword), {}, dir_.path());
    ShellRun r{normalise(pty.screen), pty.exit_code};
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(
        r.out.find("\n\tZym3GetCert() returned 0 :" + std::string(Zym2ResultAsString(0)) + "\n"),
        std::string::npos)
        << r.out;
    const std::string openssl = std::string(OPENSSL_PROGRAM) + " x509 -noout -subject -in " + file +
                                " > " + dir_.file("subject.txt") + " 2>&1";
    EXPECT_EQ(std::system(openssl.c_str()), 0);
    std::ifstream in(dir_.file("subject.txt"));
    std::stringstream subject;
    subject << in.rdbuf();
    EXPECT_NE(subject.str().find("issued partition"), std::string::npos) << subject.str();
    // A subject that is not a number is missing.
    r = run_shell({"singlecmd", "getCert", "-f", file, "-s", "x"}, "", {}, dir_.path());
    EXPECT_NE(r.out.find("\n\tCertificate Subject (-s) is missing \n\nDescription"),
              std::string::npos)
        << r.out;
}

TEST_F(ShellTools, Error2StringTakesAnyBase) {
    const std::string text = Zym2ResultAsString(0x40000040);
    for (const char *code : {"0x40000040", "1073741888", "010000000100"}) {
        ShellRun r = run_shell({"singlecmd", "Error2String", "-r", code}, "", {}, dir_.path());
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("\n\tError Code 40000040 maps to " + text + "\n"), std::string::npos)
            << code << r.out;
    }
}

TEST_F(ShellTools, AuditDataReachesTheNextRequestOnly) {
    sim().log().clear();
    ShellRun r = run_shell({"scriptfile", script("setAuditUDD -d x -c\ngetHSMInfo\ngetHSMInfo\n"
                                                 "setAuditUDD -c\nsetAuditUDD\ngetAuditUDD\n")},
                           "", {}, dir_.path());
    EXPECT_NE(r.out.find("\n\tZym2SetAuditUDD returned: 0x00 : "), std::string::npos) << r.out;
    std::vector<std::string> audits;
    for (const hsmsim::Observation &o : sim().log().select(hsmsim::ObsKind::Audit))
        audits.push_back(std::to_string(o.header.opcode) + ":" + o.note);
    ASSERT_EQ(audits.size(), 1u) << "exactly the next request carries it";
    EXPECT_EQ(audits[0].rfind("148:", 0), 0u) << audits[0];
    EXPECT_NE(audits[0].find("x"), std::string::npos) << audits[0];
    // -c without -d asks for help; a bare setAuditUDD clears the data.
    EXPECT_NE(between(r.out, "Command String: setAuditUDD -c \n", "Command String:")
                  .find("\nDescription"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n\tAudit UDD will get clear.\n\tZym2SetAuditUDD returned: 0x00 : "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n\tZym2GetAuditUDD returned: 0x4000018b : " +
                         std::string(Zym2ResultAsString(0x4000018b)) + "\n"),
              std::string::npos)
        << "nothing left to read: " << r.out;
}

// A reply attested by a node verifies against the certificate any node
// serves through the daemon.
TEST_F(ShellTools, RealAttestedReplyVerifies) {
    const uint64_t key = import_known_key(rig().session(), 31, Bytes(32, 0x22));
    ASSERT_NE(key, 0u);
    uint8_t value[64] = {};
    uint32_t value_len = sizeof value;
    uint8_t attest[2048] = {};
    uint32_t attest_len = sizeof attest;
    StatusCode st = Zym3GetAttributeWithFlags(rig().session(), key, 0, 0, value, &value_len, attest,
                                              &attest_len, nullptr, 0);
    ASSERT_EQ(st, 0u);
    ASSERT_GT(attest_len, 256u);
    keyutil::session_handle = rig().session();
    testing::internal::CaptureStdout();
    int verdict = keyutil::verifyAttestation(rig().session(), attest, attest_len);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(verdict, 0) << out;
    EXPECT_EQ(out, "\n\tAttestation Check : [PASS]\n");
    attest[3] ^= 0x40;
    testing::internal::CaptureStdout();
    EXPECT_EQ(keyutil::verifyAttestation(rig().session(), attest, attest_len), 1);
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace keytest

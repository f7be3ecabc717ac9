// The real pacerate on a terminal, as users see it: start-up, the menus in
// both modes, the RSA sub-menu, refused answers, -pname, a latency run, a
// throughput run, and key I in FIPS mode. Every transcript is written from
// the tool's own texts; rates, latencies and handles are masked.
#include <gtest/gtest.h>

#include "program_rig.h"
#include "transcript.h"

using namespace perftest;

namespace {

const char *const kMenuRows[][2] = {
    {"RSA non-CRT------------------->A", "b"}, {"RSA CRT----------------------->B", "b"},
    {"Basic 3DES CBC---------------->C", "b"}, {"Basic AES--------------------->D", "b"},
    {"RsaServerFull----------------->F", "b"}, {"Record Enc-------------------->G", "b"},
    {"FIPS Random--------------->H", "B"},     {"Random------------------------>I", "b"},
    {"AES GCM ---------------------->K", "b"}, {"RSA PSS Sign------------------>L", "b"},
    {"RSA PSS Verify---------------->M", "b"}, {"EC Sign-------------------->N", "b"},
    {"EC Verify------------------>O", "b"},    {"RSA OAEP Enc------------------>P", "b"},
    {"RSA OAEP Dec------------------>Q", "b"}, {"ModExp------------------------>R", "b"},
    {"Digest------------------------>S", "b"}, {"HMAC-------------------------->T", "b"},
    {"RSA Public Key Enc------------>U", "b"}, {"RSA Private Key Dec non-CRT--->V", "b"},
    {"RSA Private Key Dec CRT------->W", "b"}, {"EC Point Mul------------------>Y", "b"},
    {"TEST DRBG------------------>Z", "B"},    {"Key Generation---------------->1", "B"},
    {"Key Import-------------------->2", "B"}, {"Get Partition Info------------>3", "B"},
    {"Get M Value------------------->5", "B"}, {"PointAdd---------------------->6", "b"},
    {"PointDouble------------------->7", "b"}, {"AES-CCM----------------------->8", "b"},
    {"AES-CMAC---------------------->9", "b"},
};

// The menu; "B" rows are printed in blocking mode only.
std::string menu(bool non_blocking) {
    std::string m = "\n\nPlease select the test you want to run\n";
    for (const auto &row : kMenuRows)
        if (!non_blocking || row[1][0] == 'b') m += std::string(row[0]) + "\n";
    return m + "\neXit------------------------>X\n";
}

const std::string kLogin = "\nlogin as USER\nInitializing Zym2 library\n";

std::string fips_line(int state) {
    char b[64];
    std::snprintf(b, sizeof b, "\n Current FIPS mode is: %08x\n", state);
    return b;
}

// Start-up to the menu: throughput mode with `threads` workers for 1 s.
Transcript &throughput_start(Transcript &t, bool non_blocking, int threads, int fips = 0) {
    t.expect(fips_line(fips)).expect("\nRUN LATENCY TEST (Y/N) ").type("N\n");
    t.expect(
         "Please enter the test type \nBLOCKING---------------------->B\n"
         "NON BLOCKING------------------>N\n")
        .type(non_blocking ? "N\n" : "B\n");
    t.expect(non_blocking ? "Please enter the number of threads [MAX=50] : "
                          : "Please enter the number of threads [MAX=400] : ")
        .type(std::to_string(threads) + "\n");
    t.expect("Please enter the time in seconds to run the test [MAX=600]: ").type("1\n");
    return t;
}

class TranscriptSuite : public testing::Test {
  protected:
    static ProgramRig *rig_;
    static std::string error_;
    static void start(uint8_t fips) {
        rig_ = new ProgramRig;
        error_ = rig_->start(3, [fips](hsmsim::NodeConfig &c) { c.fips_state = fips; });
    }
    static void TearDownTestSuite() {
        if (error_.empty()) EXPECT_EQ(rig_->stop(), 0);
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(error_, "") << "the suite's cluster did not start"; }

    void check(const Transcript &t, std::vector<std::string> args = {}, int exit_code = 0) {
        if (args.empty()) args = {"-s", roadtest::kUser, "-p", roadtest::kPassword};
        awtest::PtyProgram p;
        p.path = AW_PACERATE_BIN;
        p.args = args;
        p.env = {{"amberward_daemon_socket_type", "TCPSOCKET"},
                 {"amberward_daemon_tcp_port", std::to_string(rig_->sdk_port())},
                 {"amberward_daemon_id", "7"}};
        awtest::PtyRun run =
            awtest::run_program_on_pty(p, t.steps(), std::chrono::milliseconds(120000));
        EXPECT_TRUE(run.all_steps);
        EXPECT_TRUE(run.closed);
        EXPECT_EQ(run.exit_code, exit_code);
        EXPECT_EQ(Transcript::normalized(run.screen), t.screen());
    }
};
ProgramRig *TranscriptSuite::rig_ = nullptr;
std::string TranscriptSuite::error_;

class PerftoolTranscripts : public TranscriptSuite {
  protected:
    static void SetUpTestSuite() { start(0); }
};

TEST_F(PerftoolTranscripts, TooFewArguments) {
    Transcript t;
    t.expect(
        "\nlogin as USER\n\nMissing arguments: The format is ./pacerate [-d <device id>] "
        "[--enable_rejection_stats] [-pname <partition_name>] [-udd] [-mofn] -s <username> "
        "-p <password> [--verifyOutput]\n\n");
    check(t, {"-s", "cu1"}, 1);
}

TEST_F(PerftoolTranscripts, StartUpMenuAndExit) {
    Transcript t;
    t.expect(kLogin);
    throughput_start(t, false, 2).expect(menu(false)).type("X\n");
    check(t);
}

// Non-blocking mode: the blocking-only keys are refused, a longer answer
// shows the menu again, the end of input exits as X does.
TEST_F(PerftoolTranscripts, NonBlockingMenuAndRefusals) {
    Transcript t;
    t.expect(kLogin);
    throughput_start(t, true, 3).expect(menu(true)).type("H\n");
    t.expect("Invalid Option\n").expect(menu(true)).type("1\n");
    t.expect("Invalid Option\n").expect(menu(true)).type("Z\n");
    t.expect("Non blocking operation is not supported for DRBG.\n").expect(menu(true)).type("AB\n");
    t.expect("Invalid Option\n").expect(menu(true)).type("x\n");
    check(t);
}

// The RSA sub-menu shows its two lines again for every other character,
// the line end included; then one run with the built-in 1024-bit key.
TEST_F(PerftoolTranscripts, RsaSubMenuAndARun) {
    Transcript t;
    t.expect(kLogin);
    throughput_start(t, false, 2).expect(menu(false)).type("a\n");
    const std::string two = "Private key encryption-------->A\nPublic key decryption--------->B\n";
    t.expect("select RSA operation \n" + two).type("x\n");
    t.expect(two + two).type("A\n");
    t.expect("\nRunning 2 threads for 1 sec\n\n")
        .expect("Do you want to use Token key[y/n]\n")
        .type("n\n");
    t.expect("Enter mod size(1024/2048/3072/4096):").type("1024\n");
    t.expect("Do you want to use static key[y/n] (Make sure that KEK is available)?  ").type("y\n");
    t.expect("\nPublic Key Handle: # \n\nPrivate Key Unwrapped.  Key Handle: # \n")
        .expect("OPERATIONS/second\t\t #/1\n")
        .expect(menu(false))
        .type("X\n");
    check(t);
}

// Answers out of range are refused with the row's message and asked again,
// or end the run.
TEST_F(PerftoolTranscripts, PromptRefusals) {
    Transcript t;
    t.expect(kLogin).expect(fips_line(0)).expect("\nRUN LATENCY TEST (Y/N) ").type("q\n");
    t.expect("\nRUN LATENCY TEST (Y/N) ").type("n\n");
    t.expect(
         "Please enter the test type \nBLOCKING---------------------->B\n"
         "NON BLOCKING------------------>N\n")
        .type("b\n");
    t.expect("Please enter the number of threads [MAX=400] : ").type("0\n");
    t.expect("\nERROR:  number of threads should be 1 to 400\n")
        .expect("Please enter the number of threads [MAX=400] : ")
        .type("1\n");
    t.expect("Please enter the time in seconds to run the test [MAX=600]: ").type("abc\n");
    t.expect("\nERROR:  time should be 1 to 600\n")
        .expect("Please enter the time in seconds to run the test [MAX=600]: ")
        .type("1\n");
    // Point addition: curve 7 is refused, 6 names no curve for it.
    t.expect(menu(false)).type("6\n");
    t.expect("\nRunning 1 threads for 1 sec\n\n")
        .expect("Do you want to use Token key[y/n]\n")
        .type("n\n");
    const std::string curve =
        "Enter ECC CurveId (P256 - 1, P384 - 2, P256k1 - 3, P224 - 4, P521 - 5):";
    t.expect(curve).type("7\n");
    t.expect("ERROR: CurveId should be in the range of 1 to 6\n").expect(curve).type("6\n");
    t.expect("Can not generate ECC Key Pair\n");
    // CMAC: a key size refused, then a data length that ends the run.
    t.expect(menu(false)).type("9\n");
    t.expect("\nRunning 1 threads for 1 sec\n\n")
        .expect("Do you want to use Token key[y/n]\n")
        .type("n\n");
    t.expect("Enter the key size(128/192/256):").type("100\n");
    t.expect("ERROR: Key len should be 128/192/256\n")
        .expect("Enter the key size(128/192/256):")
        .type("128\n");
    t.expect("Select MAC Operation:\n\tSign: 0\n\tVerify: 1\n").type("0\n");
    t.expect("Enter the size of the packet in bytes[1-16000]:").type("16100\n");
    t.expect("ERROR in Data length. Max supported: 16000\n");
    // AES-CCM: packet size 0 asked again, nonce length 6 ends the run.
    t.expect(menu(false)).type("8\n");
    t.expect("\nRunning 1 threads for 1 sec\n\n")
        .expect("Do you want to use Token key[y/n]\n")
        .type("n\n");
    t.expect("Enter the key size(128/192/256):").type("128\n");
    const std::string packet = "Enter the size of the packet in bytes[1-14977]:";
    t.expect(packet).type("0\n");
    t.expect("ERROR in packet size\n").expect(packet).type("64\n");
    t.expect("Enter the nonce length in bytes[7-13]:").type("6\n");
    t.expect("ERROR in nonce length\n").expect(menu(false)).type("X\n");
    check(t);
}

// The blocking-only keys without key set-up: FIPS random and partition
// information ask nothing; the M value's service number taken from an
// answer that is no number is 0.
TEST_F(PerftoolTranscripts, FipsRandomPartitionInfoAndMValue) {
    Transcript t;
    t.expect(kLogin);
    const std::string run = "\nRunning 2 threads for 1 sec\n\n";
    throughput_start(t, false, 2).expect(menu(false)).type("H\n");
    t.expect(run).expect("OPERATIONS/second\t\t #/1\n").expect(menu(false)).type("3\n");
    t.expect(run).expect("OPERATIONS/second\t\t #/1\n").expect(menu(false)).type("5\n");
    t.expect(run)
        .expect(
            "Enter Service Number: \n\t\t1 - BACKUP_BY_CO\n\t\t2 - CLONING\n\t\t3 - USER_MGMT\n"
            "\t\t4 - MISC_CO\n\t\t7 - SET_PARTITION_DATA\n\t\t8 - SET_ATTR_TRUSTED\n"
            "\t\t9 - SM_MGMT\n\t\t10 - USER_MGMT_EXTENDED\n")
        .type("none\n");
    t.expect("OPERATIONS/second\t\t #/1\n").expect(menu(false)).type("X\n");
    check(t);
}

TEST_F(PerftoolTranscripts, PartitionNameIsNotUsed) {
    Transcript t;
    t.expect(kLogin).expect(
        "#########################################################\n"
        "Note : [-pname] argument not required in Kst-Client model\nIgnoring the argument\n"
        "#########################################################\n");
    throughput_start(t, false, 1).expect(menu(false)).type("X\n");
    check(t, {"-pname", "OTHER", "-s", roadtest::kUser, "-p", roadtest::kPassword});
}

// Latency mode: one worker, the iterations asked before each menu, the
// statistics line after them.
TEST_F(PerftoolTranscripts, LatencyRun) {
    Transcript t;
    t.expect(kLogin).expect(fips_line(0)).expect("\nRUN LATENCY TEST (Y/N) ").type("Y\n");
    const std::string iterations =
        "\n-------- Running Latency Test --------\n"
        "\nEnter Number of iterations for the test [MIN = 1] [MAX = 1000]: ";
    t.expect(iterations).type("1001\n");
    t.expect("\nERROR: Number of iterations should be 1 to 1000\n")
        .expect("\nEnter Number of iterations for the test [MIN = 1] [MAX = 1000]: ")
        .type("5\n");
    t.expect(menu(false)).type("S\n");
    t.expect("\nRunning 1 threads for 50 sec\n\n")
        .expect("Do you want to use Token key[y/n]\n")
        .type("n\n");
    t.expect(
         "Enter the hash type (1-6 or 8-13)\n    MD5_TYPE = 1\n    SHA1_TYPE = 2\n"
         "    SHA256_TYPE = 3 \n    SHA384_TYPE = 4 \n    SHA512_TYPE = 5 \n"
         "    SHA224_TYPE = 6 \n    SHA3_256_TYPE = 8 \n    SHA3_384_TYPE = 9 \n"
         "    SHA3_512_TYPE = 10 \n    SHA3_224_TYPE = 11 \n    SHAKE_128_TYPE = 12 \n"
         "    SHAKE_256_TYPE = 13 \n")
        .type("7\n");
    t.expect("Error: Hash_type should be between 1 and 13, except 7\n")
        .expect(
            "Enter the hash type (1-6 or 8-13)\n    MD5_TYPE = 1\n    SHA1_TYPE = 2\n"
            "    SHA256_TYPE = 3 \n    SHA384_TYPE = 4 \n    SHA512_TYPE = 5 \n"
            "    SHA224_TYPE = 6 \n    SHA3_256_TYPE = 8 \n    SHA3_384_TYPE = 9 \n"
            "    SHA3_512_TYPE = 10 \n    SHA3_224_TYPE = 11 \n    SHAKE_128_TYPE = 12 \n"
            "    SHAKE_256_TYPE = 13 \n")
        .type("3\n");
    t.expect("\nMIN: #us, MAX #us, AVG = #us\n\n-------- Latency Test Completed. --------\n");
    t.expect(iterations).type("1\n").expect(menu(false)).type("X\n");
    check(t);
}

class PerftoolFipsTranscripts : public TranscriptSuite {
  protected:
    static void SetUpTestSuite() { start(2); }
};

TEST_F(PerftoolFipsTranscripts, RandomRefusedInFipsMode) {
    Transcript t;
    t.expect(kLogin);
    throughput_start(t, false, 1, 2).expect(menu(false)).type("I\n");
    t.expect("HSM is in FIPS mode. Cannot use Vantrel RNG\n").expect(menu(false)).type("X\n");
    check(t);
}

}  // namespace

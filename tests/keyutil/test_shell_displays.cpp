// Transcripts of the information displays, the user list and the help
// blocks, written by hand from the display formats. The nodes' answers are
// given distinctive values through a byte overlay on every node (any node
// may answer).
#include "shell_rig.h"

namespace keytest {
namespace {

// Fixture for the two information displays. Its helpers lay chosen bytes over records 148 (HSM)
// and 162 (partition), addressed by record number and byte offset, and the tests then compare the
// shell's printed text with the expected transcripts below.
class ShellDisplays : public ClusterSuite<true> {
  protected:
    // The overlay lives in the nodes' state, not in the fixture. OddValuesAreBounded overlays the
    // partition name, which the other tests expect to be the nodes' own PARTITION_1, so a leftover
    // would break them wherever nodes outlast one test.
    void TearDown() override {
        for_nodes([](hsmsim::HsmState &s) { s.admin.info_overlay.clear(); });
    }
    // Calls fn once for each of nodes 0, 1 and 2, so fn must give the same result however often it
    // runs.
    void for_nodes(const std::function<void(hsmsim::HsmState &)> &fn) {
        for (uint32_t n = 0; n < 3; ++n) sim().node(n).edit_state(fn);
    }
    // Puts b[0] at offset at, b[1] at at + 1 and so on. A later call replaces just the offsets it
    // names and leaves earlier ones standing, so a test can lay down a full set of values and then
    // patch single bytes.
    void bytes(uint32_t record, uint32_t at, const std::vector<uint8_t> &b) {
        for_nodes([&](hsmsim::HsmState &s) {
            for (size_t i = 0; i < b.size(); ++i) s.admin.info_overlay[record][at + i] = b[i];
        });
    }
    // Writes the highest byte first, as the records hold their numbers: be32(148, 204, 0x1234)
    // stores 00 00 12 34 at offsets 204 to 207, and the display must show 1234.
    void be32(uint32_t record, uint32_t at, uint32_t v) {
        bytes(record, at, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
    void be16(uint32_t record, uint32_t at, uint16_t v) {
        bytes(record, at, {uint8_t(v >> 8), uint8_t(v)});
    }
    // A text and zeros to the end of its field.
    void text(uint32_t record, uint32_t at, const std::string &t, size_t field) {
        // The zeros cover the rest of the field, so nothing of the node's own text can show after
        // a shorter one. A text longer than the field would be cut to it by the resize, without a
        // terminator.
        std::vector<uint8_t> b(t.begin(), t.end());
        b.resize(field, 0);
        bytes(record, at, b);
    }
    // Runs the lines as one script file and requires status 0, so a single failing command in the
    // text fails the test. The check does not stop the test, and the output is still returned for
    // comparison.
    std::string run_script(const std::string &text) {
        ShellRun r = run_shell({"scriptfile", script(text)}, "", {}, dir_.path());
        EXPECT_EQ(r.code, 0) << r.out;
        return normalise(r.out);
    }

    // Fills the HSM record with values that mostly differ from each other, so that a field read
    // from the wrong offset shows up in the transcript. Each offset here must match the record's
    // layout; hsm_display holds the text that results.
    void distinctive_hsm_info(uint32_t fips) {
        text(148, 0, "Overlay label", 50);
        text(148, 50, "Model-X", 32);
        // The transcript expects Hardware Major 3 and Hardware Minor 7, the digits that open this
        // serial text, so changing the serial means checking those two lines as well.
        text(148, 82, "3.7-0042", 34);
        be32(148, 116, 1);
        be32(148, 144, 1000);
        be32(148, 148, 900);
        be32(148, 152, 800);
        be32(148, 156, 700);
        be32(148, 168, fips);
        // Identifiers are expected in hexadecimal and the memory sizes above in decimal. The
        // letters in AB and CD make a mix-up visible, and the 5 at offset 208 checks the padding,
        // since it must print as 05.
        be32(148, 196, 0xAB);
        be32(148, 200, 0xCD);
        be32(148, 204, 0x1234);
        be32(148, 208, 5);
        // Firmware major and minor are single bytes. The minor number is expected with two digits,
        // so 5 prints as 05 while the major prints as 4.
        bytes(148, 214, {4, 5});
        // The temperature is expected as a signed byte: 0xFE is 254 unsigned and 254 - 256 = -2,
        // hence "-2 C" in the transcript.
        be32(148, 252, 0xFE);
        text(148, 256, "build-77", 25);
        // The text fields from offset 256 lie end to end: 256 + 25 = 281 and 281 + 299 = 580. The
        // next one ends at 580 + 66 = 646, yet the last starts at 647, so byte 646 is left as the
        // node has it.
        text(148, 281, "fw-id-9", 299);
        text(148, 580, "boot-1", 66);
        text(148, 647, "sm-2", 65);
    }
    // Does the same for the partition record. The state is one byte here, not the four bytes of
    // the HSM record, which is why the parameter is narrower.
    void distinctive_partition_info(uint8_t fips) {
        be32(162, 20, 32);
        be32(162, 24, 8);
        be32(162, 28, 9);
        be32(162, 36, 0x13);
        be16(162, 40, 16);
        be16(162, 42, 14);
        // The state lands at offset 44 + 4 = 48. OddValuesAreBounded later patches that offset
        // directly, so the order of bytes in this list must stay as it is.
        bytes(162, 44, {1, 0, 1, 0, fips, 0x06, 0x80});
        // The key and context counters run from 3 to 6 next to a maximum of 4096, so two swapped
        // counters would change the transcript.
        be32(162, 52, 4096);
        be32(162, 56, 3);
        be32(162, 64, 4);
        be32(162, 68, 5);
        be32(162, 72, 6);
        // The values 1, 2, 3 and 4 from offset 78 on are the last four MValue lines of the
        // display, starting with SET_PARTITION_DATA. The 2 at offset 76 is MaxAcclrDevCount.
        bytes(162, 76, {2, 0, 1, 2, 3, 4});
        bytes(162, 84, {0x07, 1, 2, 1});
        be16(162, 88, 3);
        // The first four MValue lines, AUDIT_MGMT to USER_MGMT, take 5, 6, 7 and 8 from here,
        // apart from the group at offset 78. The closing 15 is MaxLoginFailureCount.
        bytes(162, 90, {5, 6, 7, 8, 0, 15});
        be32(162, 96, 42);
        text(162, 100, "grp-A", 32);
        // The fingerprint is expected as eight bytes in order with leading zeros kept,
        // 0x0102030405060708. Ascending bytes reveal a reversed order or a dropped zero.
        bytes(162, 132, {1, 2, 3, 4, 5, 6, 7, 8});
        bytes(162, 160, {1});
        be32(162, 164, 11);
        be32(162, 168, 12);
        be32(162, 172, 13);
        // Three bytes make up the KCV, expected in lower case as 0xaabbcc, unlike the capitals
        // used for the identifiers of the HSM display.
        bytes(162, 176, {0xAA, 0xBB, 0xCC});
    }
};

// Builds the whole expected getHSMInfo transcript, echoed command line included, for the values of
// distinctive_hsm_info. The tests compare it for equality, so every tab, blank and empty line
// counts, even the wider gap after SM Version. Callers pass the state line complete with its
// leading tab and closing newline.
std::string hsm_display(const std::string &fips_line) {
    return "Command String: getHSMInfo \n"
           "\n"
           "\tLabel                :Overlay label\n"
           "\tModel                :Model-X\n"
           "\tSerial Number        :3.7-0042\n"
           "\tHSM Flags            :1\n" +
           fips_line +
           "\n"
           "\tManufacturer ID      : \n"
           "\tDevice ID            :AB\n"
           "\tClass Code           :CD\n"
           "\tSystem vendor ID     :1234\n"
           "\tSubSystem ID         :05\n"
           "\n\n"
           "\tTotalPublicMemory    :1000\n"
           "\tFreePublicMemory     :900\n"
           "\tTotalPrivateMemory   :800\n"
           "\tFreePrivateMemory    :700\n"
           "\n"
           "\tHardware Major       :3\n"
           "\tHardware Minor       :7\n"
           "\n"
           "\tFirmware Major       :4\n"
           "\tFirmware Minor       :05\n"
           "\n"
           "\tTemperature          :-2 C\n"
           "\n"
           "\tBuild Number         :build-77\n"
           "\n"
           "\tFirmware ID          :fw-id-9\n"
           "\tBootloader Version   :boot-1\n"
           "\tSM Version              :sm-2\n"
           "\n\tHSM Lock             :Enabled\n"
           "\n";
}

// Builds the expected getPartitionInfo transcript for distinctive_partition_info. The name and the
// status are not overlaid by that helper and come from the simulated node. Approval Mode keeps its
// wording whatever fips_line says, because it does not follow the state byte: the test for state 0
// expects it unchanged.
std::string partition_display(const std::string &fips_line) {
    return "Command String: getPartitionInfo \n"
           "\n\tGetting Partition Info"
           "\n"
           "\tname                        :PARTITION_1  \n"
           "\tstatus                      :occupied  \n" +
           fips_line +
           "\tApproval Mode               : Set [FIPS mode with single factor authentication]\n"
           "\tMaxUsers                    :   16 \n"
           "\tAvailableUsers              :   14 \n"
           "\tMaxKeys                     : 4096 \n"
           "\tOccupiedTokenKeys           :    3 \n"
           "\tOccupiedSessionKeys         :    4 \n"
           "\tTotalSSLCtxs                :    5 \n"
           "\tOccupiedSSLCtxs             :    6 \n"
           "\tMaxAcclrDevCount            :    2 \n"
           "\tSessionCount                :    9 \n"
           "\tMaxPswdLen                  :   32 \n"
           "\tMinPswdLen                  :    8 \n"
           "\tCloningMethod               : ECDH \n"
           "\tKekMethod                   :    2 \n"
           "\tCertAuth                    :    1 \n"
           "\tBlockDeleteUserWithKeys     :    1 \n"
           "\tTwoKeyBackup                :    1 \n"
           "\tNvalue                      :    3 \n"
           "\tKeyImport                   : Enabled \n"
           "\tKeyExport                   : Disabled \n"
           "\tMValue[        AUDIT_MGMT]  :    5 \n"
           "\tMValue[      BACKUP_BY_CO]  :    6 \n"
           "\tMValue[           CLONING]  :    7 \n"
           "\tMValue[         USER_MGMT]  :    8 \n"
           "\tMValue[           MISC_CO]  :    0 \n"
           "\tMValue[SET_PARTITION_DATA]  :    1 \n"
           "\tMValue[  SET_ATTR_TRUSTED]  :    2 \n"
           "\tMValue[           SM_MGMT]  :    3 \n"
           "\tMValue[USER_MGMT_EXTENDED]  :    4 \n"
           "\tNode ID                     :   42 \n"
           "\tGroup ID                    :grp-A \n"
           "\tExport with user keys\n\t (Other than KEK)           : Enabled \n"
           "\tMCO backup/restore          : Enabled \n"
           "\tAudit Logs                  : Enabled \n"
           "\tAudit Log Status            : Finalized \n"
           "\tPCO fixed key fingerprint   : 0x0102030405060708"
           "\n\tMaxLoginFailureCount        :   15 \n"
           "\teIDAS policy                : Enabled \n"
           "\tKCV of Masking Key          : 0xaabbcc\n"
           "\tPending Key Deletes         :   11 \n"
           "\tPending Context Deletes     :   12 \n"
           "\tPending Session Deletes     :   13 \n"
           "\tPartition Mode Cert Chain   : Enabled \n"
           "\n";
}

TEST_F(ShellDisplays, BothDisplaysInFipsState2) {
    distinctive_hsm_info(2);
    distinctive_partition_info(2);
    // Order matters to the cuts below. The HSM display ends where the next "Command String:"
    // begins, while the partition display, being last, is taken to the end of the output, so
    // anything printed after it would fail the comparison.
    const std::string out = run_script("getHSMInfo\ngetPartitionInfo\n");
    // The start-up line gives the mode as eight hexadecimal digits, before either command runs, so
    // the overlay must be in place before the shell starts.
    EXPECT_NE(out.find("\n\tCurrent FIPS mode is: 00000002\n"), std::string::npos) << out;
    EXPECT_EQ(
        between(out, "Command String: getHSMInfo", "Command String:"),
        hsm_display("\tFIPS state           :2 [FIPS mode with single factor authentication]\n"));
    EXPECT_EQ(
        between(out, "Command String: getPartitionInfo"),
        partition_display(
            "\tFIPS state                  :2 [FIPS mode with single factor authentication]\n"));
}

// State 0 must still print a name, so it cannot be treated as a missing value. Both records are
// set to 0 while all other values stay as in the test above, which leaves the state lines as the
// only difference.
TEST_F(ShellDisplays, BothDisplaysInFipsState0) {
    distinctive_hsm_info(0);
    distinctive_partition_info(0);
    const std::string out = run_script("getHSMInfo\ngetPartitionInfo\n");
    EXPECT_NE(out.find("\n\tCurrent FIPS mode is: 00000000\n"), std::string::npos) << out;
    EXPECT_EQ(between(out, "Command String: getHSMInfo", "Command String:"),
              hsm_display(
                  "\tFIPS state           :0 [non-FIPS mode with single factor authentication]\n"));
    EXPECT_EQ(between(out, "Command String: getPartitionInfo"),
              partition_display("\tFIPS state                  :0 [non-FIPS mode with single "
                                "factor authentication]\n"));
}

// Values outside the name tables and texts that fill their fields.
TEST_F(ShellDisplays, OddValuesAreBounded) {
    // State 7 has no name in the display, so the number must be printed with [Unknown] beside it.
    distinctive_hsm_info(7);
    // Fifty letters fill the label field with no terminating zero, and the model follows at once
    // at offset 50. A print that relied on a terminator would run on into the M's; the check wants
    // a newline straight after the fiftieth L.
    bytes(148, 0, std::vector<uint8_t>(50, 'L'));
    bytes(148, 50, std::vector<uint8_t>(32, 'M'));
    bytes(148, 647, std::vector<uint8_t>(65, 'S'));
    // The partition's state byte is printed as a signed number, so 0xFF becomes -1, which has a
    // name of its own, [zeroized].
    distinctive_partition_info(0xFF);
    bytes(162, 0, std::vector<uint8_t>(16, 'N'));
    // This byte and the one at offset 85 were both 1 and gave the names ECDH and Finalized. With 3
    // and 5 the cloning method and the audit log status must both print Unknown.
    bytes(162, 44, {3});
    bytes(162, 85, {5});
    bytes(162, 100, std::vector<uint8_t>(32, 'G'));
    const std::string out = run_script("getHSMInfo\ngetPartitionInfo\n");
    const std::string hsm = between(out, "Command String: getHSMInfo", "Command String:");
    EXPECT_NE(hsm.find("\tLabel                :" + std::string(50, 'L') + "\n"), std::string::npos)
        << hsm;
    EXPECT_NE(hsm.find("\tModel                :" + std::string(32, 'M') + "\n"),
              std::string::npos);
    EXPECT_NE(hsm.find("\tFIPS state           :7 [Unknown]\n"), std::string::npos);
    EXPECT_NE(hsm.find("\tSM Version              :" + std::string(65, 'S') + "\n"),
              std::string::npos);
    const std::string part = between(out, "Command String: getPartitionInfo");
    EXPECT_NE(part.find("\tname                        :" + std::string(16, 'N') + "  \n"),
              std::string::npos)
        << part;
    EXPECT_NE(part.find("\tFIPS state                  :-1 [zeroized]\n"), std::string::npos);
    EXPECT_NE(part.find("\tCloningMethod               : Unknown \n"), std::string::npos);
    EXPECT_NE(part.find("\tAudit Log Status            : Unknown \n"), std::string::npos);
    EXPECT_NE(part.find("\tGroup ID                    :" + std::string(32, 'G') + " \n"),
              std::string::npos);
    // Patches the state byte alone and runs the shell again. The value 9 must give [Unknown],
    // which shows that -1 above was recognised as a value and not caught by a general fallback.
    bytes(162, 48, {9});
    const std::string again = between(run_script("getPartitionInfo\n"), "Command String:");
    EXPECT_NE(again.find("\tFIPS state                  :9 [Unknown]\n"), std::string::npos)
        << again;
}

// ---- the user list ----

class ShellUsers : public ClusterSuite<true> {
  protected:
    // cu1 (id 1) and `more` users after it; `odd` adds one user of an
    // unknown type with a second factor and a quorum key.
    void set_users(size_t more, bool odd = false) {
        // The same list goes to all three nodes, since the shell's request may be answered by any
        // of them.
        for (uint32_t n = 0; n < 3; ++n)
            sim().node(n).edit_state([&](hsmsim::HsmState &s) {
                auto &users = s.partition(s.own_partition()).users;
                // A copy, not a reference, because clear() destroys the element. The first user
                // has to survive since list() logs in as cu1, and keeping it in front makes
                // repeated calls start from the same user.
                hsmsim::User first = users.front();
                users.clear();
                users.push_back(first);
                for (size_t i = 0; i < more; ++i) {
                    hsmsim::User u;
                    char name[16];
                    std::snprintf(name, sizeof name, "user%03zu", i + 2);
                    // Name and id both come from i + 2, as id 1 belongs to cu1: i = 0 gives
                    // user002 with id 2. Ids therefore run without gaps from 1 to more + 1, which
                    // the last-row check in PagesOf200 relies on.
                    u.spec = {name, hsmsim::kUserCU, "user-password", false,
                              static_cast<uint16_t>(i + 2)};
                    users.push_back(u);
                }
                if (odd) {
                    hsmsim::User u;
                    // Type 9 is expected to print as Unknown. The true is the second factor, shown
                    // as YES in the 2FA column, and the three failures set below must appear in
                    // the LoginFailureCnt column.
                    u.spec = {"odd", 9, "user-password", true, static_cast<uint16_t>(more + 2)};
                    u.failures = 3;
                    users.push_back(u);
                    hsmsim::User k;
                    k.spec = {"quorum", hsmsim::kUserCO, "user-password", false,
                              static_cast<uint16_t>(more + 3)};
                    // Only this user has a public key, so only its row shows YES under MofnPubKey.
                    k.pubkey = true;
                    users.push_back(k);
                }
            });
    }
    // Adds up the logged user list requests of all three nodes. The log keeps growing, so callers
    // compare the sums before and after a run.
    size_t list_requests() {
        size_t n = 0;
        for (uint32_t i = 0; i < 3; ++i) n += sim().log().count(i, 'V', 253).requests;
        return n;
    }
    std::string list() {
        // A pseudo-terminal is needed because loginHSM reads the password from the terminal. The
        // raw screen ends its lines with a carriage return and newline; the expected texts have
        // bare newlines, so the screen is normalised before it is cut.
        awtest::PtyRun r =
            run_shell_pty({"scriptfile", script("loginHSM -u CU -s cu1\nlistUsers\n")},
                          password_steps(roadtest::kPassword), {}, dir_.path());
        EXPECT_EQ(r.exit_code, 0) << r.screen;
        return between(normalise(r.screen), "Command String: listUsers \n");
    }
};

const char *kUserHeader =
    "\tIndex\t    User ID    \tUser Type\tUser Name\t\t\t   MofnPubKey\t "
    "LoginFailureCnt\t 2FA\n";

TEST_F(ShellUsers, OneUserAndOddEntries) {
    set_users(0, true);
    // The wording for status 0 is taken from the library, so this test fixes the layout of the
    // closing line and not the message itself.
    const std::string ok = Zym2ResultAsString(0);
    EXPECT_EQ(
        list(),
        "Command String: listUsers \n"
        "\n\tNumber of users found: 3\n\n" +
            std::string(kUserHeader) +
            "\t1\t         1\tCU\t\tcu1                             \t NO               0\t\t  NO\n"
            "\t2\t         2\tUnknown\t\todd                             \t NO               3\t\t "
            "YES\n"
            "\t3\t         3\tCO\t\tquorum                          \tYES               0\t\t  NO\n"
            "\n\tZym3ListUsers returned: 0x00 : " +
            ok + "\n");
    // Listing again after the two odd users are gone checks the plain case, and it leaves the
    // nodes with cu1 alone.
    set_users(0);
    EXPECT_EQ(
        list(),
        "Command String: listUsers \n"
        "\n\tNumber of users found: 1\n\n" +
            std::string(kUserHeader) +
            "\t1\t         1\tCU\t\tcu1                             \t NO               0\t\t  NO\n"
            "\n\tZym3ListUsers returned: 0x00 : " +
            ok + "\n");
}

TEST_F(ShellUsers, PagesOf200) {
    struct Case {
        size_t users;
        size_t requests;  // the count, then one per page
    };
    // The cases sit on the page boundary: 200 users need the count and one page, 201 need a second
    // page for one user, and 450 need 1 + 3 requests for pages of 200, 200 and 50.
    for (const Case &c : {Case{200, 2}, Case{201, 3}, Case{450, 4}}) {
        // One less than the wanted total, because cu1 is already there.
        set_users(c.users - 1);
        const size_t before = list_requests();
        const std::string out = list();
        EXPECT_EQ(list_requests() - before, c.requests) << c.users;
        EXPECT_NE(out.find("\n\tNumber of users found: " + std::to_string(c.users) + "\n"),
                  std::string::npos);
        size_t rows = 0;
        // Counts the lines that start with a tab and a digit. The newline that ends the header is
        // the first match and so brings in row 1, while the closing line starts with a letter
        // after its tab and is left out.
        for (size_t at = out.find(kUserHeader);
             (at = out.find("\n\t", at + 1)) != std::string::npos;)
            if (std::isdigit(static_cast<unsigned char>(out[at + 2]))) ++rows;
        EXPECT_EQ(rows, c.users);
        char last[64];
        // For 450 users this looks for index 450, id 450 and user450 in one row. A page fetched
        // twice or out of order could keep the row count right but would not end with this user.
        std::snprintf(last, sizeof last, "\t%zu\t%10zu\tCU\t\tuser%03zu", c.users, c.users,
                      c.users);
        EXPECT_NE(out.find(last), std::string::npos) << c.users;
    }
    set_users(0);
}

// ---- help blocks ----

TEST_F(ShellDisplays, HelpBlocks) {
    // Each entry pairs a command word with the text expected after its echoed line. The comparison
    // is exact, so uneven indents and missing blanks in these texts are part of the expectation.
    const std::pair<const char *, std::string> blocks[] = {
        {"loginHSM",
         "\n\nDescription\n===========\nLogin to the HSM providing the user type and username.\n"
         "\nSyntax: loginHSM -h -u <user type> -s <username> [-2fa]\n\n"
         "\nWhere: -h  displays this information"
         "\n       -u  specifies the user type as \"CU\""
         "\n       -s  specifies the user name"
         "\n       -2fa <optional> specifies to use dual factor auth\n"},
        {"logoutHSM",
         "\n\nDescription\n===========\nLogout from the HSM.\n\nSyntax: logoutHSM -h\n"
         "\nWhere: -h  displays this information\n"},
        {"getCert",
         "\n\nDescription\n===========\nGets Certificate from the HSM\n"
         "\nSyntax: getCert -f <cert-file> -s <cert-subject>\n"
         "\nWhere: -h     displays this information"
         "\n       -f     specifies the certificate file name"
         "\n       -s     specifies owner of the certificate"
         "\n              (ex: KESTRIX - 1,"
         "\n\t\t   HSM - 2,\n\t\t   PARTITION_OWNER - 4,\n\t\t   PARTITION - 8,"
         "\n\t\t   PARTITION_CERT_ISSUED_BY_HSM - 16,\n\t\t   HSM_OWNER_CERT - 32,"
         "\n\t\t   HSM_CERT_ISSUED_BY_HO - 64)\n"},
        {"Error2String",
         "\n\nDescription\n===========\nconvert a response code to Error String.\n"
         "\nSyntax: Error2String -h -r <response code> \n"
         "\nWhere: -h  displays this information"
         "\n       -r  specifies response code to be converted\n"},
        {"allocContext",
         "\n\nDescription\n===========\nAllocates context\n\nSyntax: allocContext -h\n"
         "\nWhere: -h  displays this information\n"},
        {"freeContext",
         "\n\nDescription\n===========\nFree context\n"
         "\nSyntax: freeContext -c <context handle> -h\n"
         "\nWhere: -h  displays this information"
         "\n       -c  free given context handle in HSM\n"},
        {"authUser",
         "\n\nDescription\n===========\nAuthorize user to perform sign\n"
         "\nSyntax: authUser -h -s <user name> (-p <password> | -hpswd) -k <key handle> -c "
         "<context handle> [-2fa] [-hash <hash_file>][-mauth] [-clear_quorum_token]\n\n"
         "\nWhere: -h  displays this information"
         "\n       -s  specifies the user name"
         "\n       -p  specifies the user password"
         "\n       -k  specifies the key handle to be authorized"
         "\n       -c  specifies the context handle used for authorization"
         "\n       -2fa  specifies to use dual factor auth (Optional)"
         "\n     -hash  specifies the file which contains hash (Optional)"
         "\n       -hpswd  specifies to enter password in hidden mode\n               and "
         "cannot be combined with (-p) (Optional)"
         "\n       -mauth  specifies the usage of client-auth as auth-factor (Optional)"
         "\n       -clear_quorum_token Use key service Quorum token of key is cleared after "
         "operation which uses the authorization(Optional)\n"},
        {"setAuditUDD",
         "\n\nDescription\n===========\nSet/Clear the audit UDD(User Defined Data). This is "
         "appended to the audit log for next command.\n"
         "\nSyntax: setAuditUDD [-h -d <user-defined-data> -c <clear-on-use>]\n"
         "\nWhere: -h   displays this information"
         "\n       -d   to specify the user defined data Max Length 32 (optional. If not "
         "specified, clears the Audit UDD)"
         "\n       -c   clear on use (optional, and should be used only with -d option) "
         "(default: FALSE)\n"},
        {"getAuditUDD",
         "\n\nDescription\n===========\nGets UDD(User defined data) used for audit tagging.\n"
         "\nSyntax: getAuditUDD [-h]\n"
         "\nWhere: -h   displays this information\n"},
    };
    std::string text;
    // All the help requests go into one script without a login. run_script requires status 0, so
    // asking for help must not count as a failed command.
    for (const auto &b : blocks) text += std::string(b.first) + " -h\n";
    const std::string out = run_script(text);
    for (const auto &[word, block] : blocks) {
        // The echo adds a blank before its newline. Cutting from this line to the next echoed
        // command also proves that nothing but the help block was printed, so the command itself
        // did not run.
        const std::string head = "Command String: " + std::string(word) + " -h \n";
        EXPECT_EQ(between(out, head, "Command String:"), head + block) << word;
    }
}

}  // namespace
}  // namespace keytest

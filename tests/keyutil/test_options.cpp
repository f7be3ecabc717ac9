// The key commands' option rules, one script per command on the real
// program: each row's lines, whether the help follows, and that a refused
// row sends nothing to the nodes.
#include "key_rig.h"
#include "zym2_status.h"

namespace keytest {
namespace {

struct Row {
    std::string line;                // the command line
    std::vector<std::string> shows;  // in its transcript
    bool help;                       // the help block follows
    std::vector<std::string> absent = {};
};

std::string result_line(const char *name, uint32_t status) {
    char buf[300];
    snprintf(buf, sizeof buf, "\n\t%s returned: 0x%02x %s%s\n", name, status,
             status == 0 ? ": " : "\n\n\t", Zym2ResultAsString(status));
    return buf;
}

class KeyOptions : public KeyShellSuite {
  protected:
    // Runs the rows as one script without a login; `exit_code` 1 when a
    // row ends with a status other than 0.
    void check(const std::vector<Row> &rows, int exit_code = 0) {
        std::string text;
        for (const Row &r : rows) text += r.line + "\n";
        write_file(path("object.bin"), "not an object");
        ShellRun run = run_shell({"scriptfile", script(text)}, "", {}, dir_.path());
        EXPECT_EQ(run.code, exit_code) << run.out;
        const std::string out = normalise(run.out);
        for (const Row &r : rows) {
            std::string echo = "Command String: ";
            for (const std::string &w : split(r.line)) echo += w + " ";
            echo += "\n";
            const std::string part = between(out, echo, "Command String: ");
            for (const std::string &s : r.shows)
                EXPECT_NE(part.find(s), std::string::npos) << r.line << "\n---\n" << part;
            for (const std::string &s : r.absent)
                EXPECT_EQ(part.find(s), std::string::npos) << r.line << "\n---\n" << part;
            EXPECT_EQ(part.find("\nSyntax: ") != std::string::npos, r.help) << r.line << "\n---\n"
                                                                            << part;
        }
        // Refusals reach no node (this suite sends no key request at all).
        EXPECT_EQ(requests_to_keys(), 0u) << out;
    }
    static std::vector<std::string> split(const std::string &line) {
        std::vector<std::string> words;
        std::string w;
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ' ' && !quoted) {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        if (!w.empty()) words.push_back(w);
        return words;
    }
    // Requests of the key commands (generate, pair, create, find, attribute,
    // set, delete, masked, park) the nodes saw.
    size_t requests_to_keys() {
        size_t n = 0;
        for (uint16_t op : {15, 16, 17,  19,  20,  21,  22,  23,  24,  25,  31,
                            33, 34, 129, 130, 155, 191, 205, 230, 231, 240, 241})
            n += requests(op);
        return n;
    }
};

TEST_F(KeyOptions, GenSymKey) {
    check({
        {"genSymKey", {"\n\tError: Key type (-t) is missing.", "\nSyntax: genSymKey -h"}, true},
        {"genSymKey -t 31 -s 16 -l k -sess -u 1",
         {"\n\tError: sharing session keys is not allowed"},
         true},
        {"genSymKey -t 31 -s 16 -l k -timeout 5",
         {"\n\tError: Minimum servers (-min_srv) option is missing"},
         true},
        {"genSymKey -t 31 -s 16 -l k -min_srv 33", {}, true},
        {"genSymKey -t 31 -s 16 -l k -sess -min_srv 3 -h",
         {"\n\tInfo: Ignoring -min_srv option for session key generation."},
         true},
        {"genSymKey -t 31 -s 16 -l k -m_value 2 -use_key_mvalue 2",
         {"\n\t Error: -m_value and -manage_key_mvalue,use_key_mvalue are mutually exclusive "},
         true},
        {"genSymKey -t 31 -s 16 -l k -m_value 9", {"\n\tError: Invalid m_value."}, true},
        {"genSymKey -t 31 -s 16 -l k -m_value 2x",
         {"\n\tInvalid value provided for m_value"},
         false},
        {"genSymKey -t 31 -s 16 -l k -manage_key_mvalue 4294967296",
         {"\n\tInvalid value provided for manage_key_mvalue"},
         false},
        {"genSymKey -t 31 -s 16 -l k -use_key_mvalue 256",
         {"\n\tInvalid value provided for use_key_mvalue"},
         false},
        // A second -l is an unknown word.
        {"genSymKey -t 31 -s 16 -l a -l b", {}, true, {"Error"}},
        // -sess twice is taken; the missing size shows the scan went on.
        {"genSymKey -sess -sess -t 31", {"\n\tError: Key size (-s) is missing."}, true},
        // An unknown word takes the next: the bad M value is never read.
        {"genSymKey -zz -m_value 2x", {}, true, {"Invalid value provided"}},
        // A refused value leaves its option unseen.
        {"genSymKey -t abc -s 16 -l k", {"\n\tError: Key type (-t) is missing."}, true},
        {"genSymKey -t 31 -s 16", {"\n\tError: Key label (-l) is missing."}, true},
        {"genSymKey -attr_file attrs.txt -h",
         {"\nAttribute file is provided, will ignore the attributes provided in commandline"},
         true,
         {"missing"}},
        {"genSymKey -t 31 -s 16 -l k -u 1,x", {"\n\tInvalid user-id(s)."}, true},
    });
}

TEST_F(KeyOptions, OtherSecretKeyCommands) {
    check({
        {"genPBEKey", {"\n\tError: Iteration count (-c) is missing."}, true},
        // (A -p value is masked in the echo: the rows leave it out.)
        {"genPBEKey -c 10 -s salt -l x", {"\n\tError: Password (-p) is missing."}, true},
        {"genPBEKey -c 10 -s salt -l x -m_value 2x",
         {"\n\tInvalid value provided for m_value"},
         false},
        {"splitKey", {"\n\tError: Key Handle (-k) is missing."}, true},
        {"splitKey -k 5 -id 3 -t 31",
         {"\n\tError: ID(-id) is an invalid option for this command."},
         true},
        {"splitKey -h -k 5", {}, true, {"missing"}},
        {"splitKey -k 5 -t 31 -s 32 -l a -m_value x", {"\n\tFailed to read m_value"}, true},
        {"splitKey -k 5 -t 31 -s 32 -l a -m_value 9", {"\n\tError: Invalid m_value."}, false},
        {"splitKey -k 5 -t 31 -s 32 -l a -sess -u 2",
         {"\n\tError: sharing session keys is not allowed"},
         true},
        {"genParkingKey", {"\n\tError: Key label (-l) is missing."}, true},
        {"genParkingKey -l a -min_srv 3x", {"Error reading min_srv"}, false},
        {"genParkingKey -l a -timeout 5x", {"Error reading timeout"}, false},
        {"genParkingKey -l a -min_srv 33", {}, true},
        {"genParkingKey -l a -timeout 5",
         {"\n\tError: Minimum servers (-min_srv) option is missing"},
         true},
    });
}

TEST_F(KeyOptions, PairCommands) {
    check({
        {"genRSAKeyPair", {"\n\tError: Modulus size (-m) is missing."}, true},
        {"genRSAKeyPair -m 2048 -l x",
         {"\n\tError: Public exponant (-e) is missing or invalid input passed"},
         true},
        // The nodes run in FIPS mode.
        {"genRSAKeyPair -m 1536 -e 65537 -l x", {"Incorrect Modulus Length for FIPS mode"}, true},
        {"genDSAKeyPair -m 1024 -l x", {"Incorrect Modulus Length for FIPS mode"}, true},
        {"genDSAKeyPair -m 2048 -l x -min_srv 3x",
         {"\n\tError: Not able to decode core -min_srv argument."},
         true},
        {"genDSAKeyPair -m 2048 -l x -min_srv 40",
         {"\n\tError: Invalid value for -min_srv."},
         true},
        {"genDSAKeyPair -m 2048 -l x -timeout 9x",
         {"\n\tError: Not able to decode core -timeout argument."},
         true},
        {"genECCKeyPair", {"\n\tError: Curve id (-i) is missing."}, true},
        {"genECCKeyPair -i 30 -l x",
         {"Invalid EC Curve ID 30\n\n\tError: Invalid EC Curve ID.\n\nDescription\n==========="
          "\nThe following are HSM supported ECC CurveIds",
          "NID_secp224k1                   = 29"},
         false},
        {"genECCKeyPair -i 2 -l x -always_authenticate -always_authenticate", {}, true},
        {"createPublicKey", {"\n\tError: Modulus (-m) is missing."}, true},
        {"createPublicKey -m 0xzz -e 3 -l x", {"\n\tError: Modulus (-m) is missing."}, true},
        {"createPublicKey -m C0FFEE -l x", {"\n\tError: Public exponant (-e) is missing."}, true},
        {"listECCCurveIds extra words", {"\n      NID_X9_62_prime192v1            = 1"}, false},
    });
}

// An unreadable M value of a pair command: the message with its line
// (masked), then help or not; the status 0x44400084 either way.
TEST_F(KeyOptions, PairMValueTexts) {
    check(
        {
            {"genRSAKeyPair -m 2048 -e 65537 -l x -use_key_mvalue 2x",
             {"\n\tError: zt4k_str_to_uint8 failed at genRSAKeyPair "},
             true},
            {"genRSAKeyPair -m 2048 -e 65537 -l x -manage_key_mvalue 2x",
             {"\n\tError: zt4k_str_to_uint32 failed at genRSAKeyPair "},
             true},
            {"genRSAKeyPair -m 2048 -e 65537 -l x -m_value 2x",
             {"\n\tError: zt4k_str_to_uint32 failed at genRSAKeyPair "},
             false},
            {"genDSAKeyPair -m 2048 -l x -use_key_mvalue 2x",
             {"\n\tError: zt4k_str_to_uint8 failed at genDSAKeyPair "},
             false},
            {"genECCKeyPair -i 2 -l x -use_key_mvalue 2x",
             {"\n\tError: zt4k_str_to_uint8 failed at genECCKeyPair "},
             true},
            {"genECCKeyPair -i 2 -l x -manage_key_mvalue 2x",
             {"\n\tError: zt4k_str_to_uint32 failed at genECCKeyPair "},
             false},
        },
        1);
}

TEST_F(KeyOptions, FindAndObjectCommands) {
    check({
        {"findKey -sess 2", {}, true},
        {"findKey -sess x", {}, true},
        {"findKey -parkable -parking", {}, true},
        {"findKey -splittable 2",
         {"\n\tError: Invalid value provided for \"splittable\" option"},
         true},
        {"findKey -split 256", {"\n\tError: Invalid value provided for \"split\" option"}, true},
        {"findKey -id ab -idx 0A", {}, true},
        {"findKey -idx 0A0", {}, true},
        {"findKey -kcv xyz", {}, true},
        {"findKey -u 1,b", {"\n\tInvalid user-id(s)."}, true},
        {"findSingleKey", {"\nSyntax: findSingleKey -h -k <key handle>"}, true, {"missing"}},
        {"findSingleKey -k x", {}, true, {"missing"}},
        {"deleteKey", {"\n\tError: Key handle (-k) is missing."}, true},
        {"deleteKey -k x", {"\n\tError: Key handle (-k) is missing."}, true},
        {"getKeyInfo -k 5 -k 6", {}, true},
        {"getAttribute", {"\n\tError: Object handle (-o) is missing."}, true},
        {"getAttribute -o 5 -a 3", {"\n\tError: Attribute File (-out) is missing."}, true},
        {"getAttribute -o 5 -out f", {"\n\tError: Attribute ID (-a) is missing."}, true},
        {"setAttribute -o 5", {"\n\tError: Attribute ID (-a) is missing."}, true},
        {"extractMaskedObject -o 5", {"\n\tError: Masked Object File (-out) is missing."}, true},
        {"insertMaskedObject -f object.bin -min_srv 33", {}, true},
        {"insertMaskedObject -f nothing.bin", {"\n\tError: File name (-f) is missing."}, true},
        {"parkObject -o 1 -p 2 -out f -auth -x",
         {"\n\tInvalid file name \"-x\"\n\tInvalid file name"},
         true},
        {"parkObject -o 1 -out f", {"\n\tError: Parking key handle (-p) is missing."}, true},
        {"unparkObject -f object.bin -min_srv 3x", {"Error reading min_srv"}, false},
        {"unparkObject -f object.bin -timeout 99999999999", {"Error reading timeout"}, false},
        {"unparkObject -f object.bin -min_srv 33", {}, true},
        {"importPubKey", {"\n\tError: File name (-f) is missing."}, true},
        {"importPubKey -f object.bin -l x -frp -frp", {}, true},
        {"importPubKey -f object.bin -sess -sess", {"\n\tError: Key label (-l) is missing."}, true},
        {"importPubKey -f object.bin -l x -timeout 3",
         {"\n\tError: Minimum servers (-min_srv) option is missing"},
         true},
    });
}

// Rows that end with a status of their own, still sending nothing.
TEST_F(KeyOptions, RefusalsWithAStatus) {
    check(
        {
            {"findKey -c 100", {result_line("Zym3FindKey", 0x81)}, false},
            {"findKey -t 1x", {result_line("Zym3FindKey", 0x81)}, false},
            {"setAttribute -o 5 -a 2",
             {"\n\tThis attribute is either not modifiable or unknown" +
              result_line("Zym3SetAttribute", 0x40000206)},
             false},
            {"findKey -m nothing.txt", {}, false, {"Zym3FindKey"}},
            // exportPubKey's help ends with -1.
            {"exportPubKey -h",
             {"\nSyntax: exportPubKey -h -k <key handle> -out <key file>\n"},
             true},
            {"exportPubKey -k 5", {"\n\tError: Key File (-out) is missing."}, true},
        },
        1);
}

}  // namespace
}  // namespace keytest

namespace keytest {
namespace {

// Help blocks, written from the commands' texts: a line feed, the
// description under its title, the syntax, the option lines, a line feed.
std::string block(const std::string &description, const std::string &syntax,
                  const std::string &options) {
    return "\n\nDescription\n===========" + description + "\n" + syntax + "\n" + options + "\n";
}

TEST_F(KeyOptions, HelpBlocks) {
    const std::string wait_lines =
        "\n       -min_srv specifies the number of servers the key should atleast be generated on "
        "or poll till it gets generated"
        "\n                (till the time specified by -timeout option)"
        "\n                if the key fails to get synced on required number of servers, the key "
        "will be deleted"
        "\n       -timeout specifies the number of seconds to wait for the key to get synced when "
        "min_srv option is used."
        "\n                If nothing is specified, the polling will continue forever\n";
    struct Case {
        std::string word, golden;
    };
    const Case cases[] = {
        {"findSingleKey", block("\nChecks the existence of a key handle on all connected HSMs",
                                "\nSyntax: findSingleKey -h -k <key handle>",
                                "\nWhere: -h     displays this information"
                                "\n       -k     specifies the key handle to search for")},
        {"getKeyInfo", block("\nShow key info specifying a key handle.",
                             "\nSyntax: getKeyInfo -h -k <key handle> ",
                             "\nWhere: -h  displays this information"
                             "\n       -k  specifies the key handle")},
        {"deleteKey",
         block("\nDelete a key specifying a key handle.", "\nSyntax: deleteKey -h -k <key handle>",
               "\nWhere: -h  displays this information"
               "\n       -k  specifies the key handle to delete")},
        {"setAttribute", block("\nSet an attribute value for an object.",
                               "\nSyntax: setAttribute -h -o <object handle> -a <attribute> ",
                               "\nWhere: -h  displays this information"
                               "\n       -o  specifies the Object Handle"
                               "\n       -a  specifies the Attribute to set"
                               "\n           (only the following attribute's value can be modified)"
                               "\n           OBJ_ATTR_TOKEN                  = 1")},
        {"extractMaskedObject",
         block("\nExtracts a masked object.",
               "\nSyntax: extractMaskedObject -h -o <object handle> -out <masked object file>",
               "\nWhere: -h    displays this information"
               "\n       -o    specifies the object handle to mask"
               "\n       -out  specifies the file to write the masked object")},
        {"insertMaskedObject",
         block("\nInserts a masked object.",
               "\nSyntax: insertMaskedObject -h -f <filename> \t\t\t   [-min_srv <minimum number "
               "of servers>] [-timeout <number of seconds>]",
               "\nWhere: -h       displays this information"
               "\n       -f       specifies the file containing the masked key" +
                   wait_lines)},
        {"importPubKey",
         block("\nImport a PEM encoded public key onto HSM.",
               "\nSyntax: importPubKey -h -l <label> -f <filename>\n"
               "\t\t\t[-sess] [-id <key ID>] [-parkable] [-frp]\n"
               "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]\n",
               "\nWhere: -h       displays this information"
               "\n       -l       label for the new key"
               ", if label contains spaces it should be written in between \" characters."
               "\n       -f       file containing the PEM encoded public key"
               "\n       -sess    specifies key as session key"
               "\n       -id      specifies key ID"
               "\n       -frp    option only for customized curve (CUSTOMIZED_NID_FRP256V1).\n"
               "\n       -parkable  set the key as parkable (optional, valid only for token keys)"
               "\n       -min_srv specifies the number of servers the token key should atleast be "
               "generated on or poll till it gets generated"
               "\n                (till the time specified by -timeout option)"
               "\n                if the key fails to get synced on required number of servers, "
               "the key will be deleted"
               "\n       -timeout specifies the number of seconds to wait for the key to get "
               "synced when min_srv option is used."
               "\n                If nothing is specified, the polling will continue forever\n")},
    };
    std::string text;
    for (const Case &c : cases) text += c.word + " -h\n";
    ShellRun run = run_shell({"scriptfile", script(text)}, "", {}, dir_.path());
    EXPECT_EQ(run.code, 0) << run.out;
    for (const Case &c : cases)
        EXPECT_EQ(between(run.out, "Command String: " + c.word + " -h \n", "Command String: "),
                  "Command String: " + c.word + " -h \n" + c.golden)
            << c.word;
}

}  // namespace
}  // namespace keytest

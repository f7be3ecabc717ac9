// The key commands' option rules, one script per command on the real
// program: each row's lines, whether the help follows, and that a refused
// row sends nothing to the nodes.
#include "help_match.h"
#include "key_rig.h"
#include "zym2_status.h"

namespace keytest {
namespace {

// One command line and what its own stretch of the transcript must hold. The rows of a table share
// one run, so the texts are looked up only between this row's echo and the next one, and a message
// printed by a neighbouring row cannot satisfy them.
struct Row {
    std::string line;                // the command line
    std::vector<std::string> shows;  // in its transcript
    // Checked in both directions: false demands that no syntax line appears. A row with help true
    // and no texts pins a refusal only by its help block.
    bool help;                       // the help block follows
    // The default lets a row stop after the help flag. Fill it in where the help alone would not
    // prove the point, as when a message from a later check must not appear.
    std::vector<std::string> absent = {};
};

// Builds the closing line of a command as the transcript shows it. Status 0x81 gives the name,
// "returned: 0x81", a space, an empty line, a tab and the status text; status 0 puts a colon and a
// space before the text instead. The width in %02x is only a minimum, so 0x40000206 still prints
// all its digits.
std::string result_line(const char *name, uint32_t status) {
    char buf[300];
    // The buffer holds 299 characters and the terminator. A longer text would be cut without an
    // error, and the row would then check only the part that fitted.
    snprintf(buf, sizeof buf, "\n\t%s returned: 0x%02x %s%s\n", name, status,
             status == 0 ? ": " : "\n\n\t", Zym2ResultAsString(status));
    return buf;
}

class KeyOptions : public KeyShellSuite {
  protected:
    // Runs the rows as one script without a login; `exit_code` 1 when a
    // row ends with a status other than 0.
    void check(const std::vector<Row> &rows, int exit_code = 0) {
        // The rows become one script, one line each, in table order. A row that stopped the script
        // would leave the later ones without an echo, so a failure there can have its cause
        // further up.
        std::string text;
        for (const Row &r : rows) text += r.line + "\n";
        // Gives the rows that name object.bin a file that exists, so they get past the file name
        // check and reach the option under test. Its content is no valid object, which does not
        // matter while the rows are refused on their options. The rows with nothing.bin need that
        // file to stay absent.
        write_file(path("object.bin"), "not an object");
        ShellRun run = run_shell({"scriptfile", script(text)}, "", {}, dir_.path());
        // The exit code speaks for the whole script, not for one row. A table that expects 1
        // therefore does not show which of its rows failed; the texts of the rows have to do that.
        EXPECT_EQ(run.code, exit_code) << run.out;
        const std::string out = normalise(run.out);
        for (const Row &r : rows) {
            // Rebuilds the echo the shell prints for the line: the words without their quotes,
            // each followed by a space, then a line feed. "deleteKey -k x" becomes "Command
            // String: deleteKey -k x " with the space kept before the line feed. Without that
            // space the echo would not be found.
            std::string echo = "Command String: ";
            for (const std::string &w : split(r.line)) echo += w + " ";
            echo += "\n";
            // The part runs from this row's echo up to the next one. The echo is all the lookup
            // has to go by, so two rows of one table must not have the same line, or both would be
            // checked against the same part.
            const std::string part = between(out, echo, "Command String: ");
            for (const std::string &s : r.shows)
                EXPECT_NE(part.find(s), std::string::npos) << r.line << "\n---\n" << part;
            for (const std::string &s : r.absent)
                EXPECT_EQ(part.find(s), std::string::npos) << r.line << "\n---\n" << part;
            // The syntax line stands for the whole help block here; its full text is checked in
            // HelpBlocks. The "Description" title would not do as a mark, because the curve list
            // printed for a bad curve id carries that title as well but has no syntax line.
            EXPECT_EQ(part.find("\nSyntax: ") != std::string::npos, r.help) << r.line << "\n---\n"
                                                                            << part;
        }
        // Refusals reach no node (this suite sends no key request at all).
        EXPECT_EQ(requests_to_keys(), 0u) << out;
    }
    // Splits a row's line into words for the echo. Spaces separate words except between quotes,
    // and the quotes themselves are dropped: -l "a b" gives the two words -l and a b. Runs of
    // spaces give no empty words, and a quoted empty word vanishes too, so a row cannot use one.
    static std::vector<std::string> split(const std::string &line) {
        std::vector<std::string> words;
        std::string w;
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                // A quote only switches the mode and does not end the word, so a"b c"d is the
                // single word ab cd. After an unclosed quote the rest of the line is one word.
                quoted = !quoted;
            } else if (c == ' ' && !quoted) {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        // The last word has no space after it to close it, so it is added here.
        if (!w.empty()) words.push_back(w);
        return words;
    }
    // Requests of the key commands (generate, pair, create, find, attribute,
    // set, delete, masked, park) the nodes saw.
    size_t requests_to_keys() {
        // Adds up the requests seen for each listed code over the whole script, so one refused row
        // that still sent something fails the table. A key command that uses a further code needs
        // it added to the list, or its requests would go uncounted and the check would pass
        // regardless.
        size_t n = 0;
        for (uint16_t op : {15, 16, 17,  19,  20,  21,  22,  23,  24,  25,  31,
                            33, 34, 129, 130, 155, 191, 205, 230, 231, 240, 241})
            n += requests(op);
        return n;
    }
};

// The rows follow the command through its stages: words the scan refuses, options that are
// missing, and options that do not go together. Where a row tests a later stage, it supplies a
// type, size and label first, because a missing one would be reported instead.
TEST_F(KeyOptions, GenSymKey) {
    // The row with -sess and -min_srv ends in -h because its options are otherwise complete and in
    // order; the help keeps it from becoming a real request. The two large M values sit just past
    // their types: 4294967296 is one more than 32 bits hold and 256 one more than 8 bits hold, so
    // a reader that wrapped would take both as 0. A value of 9 is readable but beyond the
    // documented 0 to 8, which gives another message and, unlike the unreadable ones, the help.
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

// These commands check the same kinds of option as genSymKey but do not answer alike, so rows
// cannot be copied from one command to another. For splitKey an unreadable M value brings the help
// and the value 9 does not, which is the reverse of genSymKey.
TEST_F(KeyOptions, OtherSecretKeyCommands) {
    // The genPBEKey row with 2x also lacks its password, yet expects the M value message and no
    // help: the unreadable value ends the command before the check for missing options. For
    // genParkingKey, 3x gives a message without help, while 33 is a readable number out of range
    // and gives the help with no message named here.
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

// Covers what the pair commands, createPublicKey and the curve list say about their own options.
// genDSAKeyPair tells an unreadable server count from one out of range: 3x cannot be decoded,
// while 40 is decoded and then found invalid.
TEST_F(KeyOptions, PairCommands) {
    // Curve 30 is the first number after the end of the list, whose last entry is 29. That row
    // expects the list under its title but no syntax line, hence help false. For createPublicKey,
    // 0xzz counts as no modulus at all, while C0FFEE is taken without a prefix, as the complaint
    // moves on to the exponent. The second -always_authenticate is an unknown word, so the help
    // follows. listECCCurveIds ignores the words after it.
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
    // Whether the help follows has no common rule across these commands: genRSAKeyPair shows it
    // for the use and manage values but not for -m_value, and genECCKeyPair shows it for the use
    // value but not for the manage value. Each pairing needs its own row for that reason. The
    // message also names the reader, 8 bits wide for the use value and 32 for the others.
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

// Covers the commands that look up, read, move or import objects. Most rows leave out or spoil a
// single option, so the message shows which check was reached; the getAttribute rows, for
// instance, drop -o, -out and -a in turn.
TEST_F(KeyOptions, FindAndObjectCommands) {
    // An unreadable handle such as "-k x" leaves the option unseen, so deleteKey reports it as
    // missing. findSingleKey gives only its help in the same case, which the absent text pins. The
    // key ID 0A0 has an odd number of hex digits, and 99999999999 does not fit in 32 bits. -frp
    // may stand once while -sess may be repeated: the row with two -sess gets as far as the
    // missing label. parkObject refuses a file name that begins with a dash.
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
    // The last row follows exportPubKey -h, which ends with -1, and still expects its own message,
    // so a failing command does not stop the script. The setAttribute row joins its message and
    // the result line into one text, which allows nothing between them. The findKey row with a
    // missing modulus file expects neither help nor a result line.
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
    // The callers pass each argument with its own leading line feed, and the ones added here give
    // the empty lines between the parts. With "\nA", "\nB" and "\nC" the end of the block reads A,
    // an empty line, B, an empty line, C and a final line feed. An argument without its leading
    // line feed would run on from the title or lose the empty line.
    return "\n\nDescription\n===========" + description + "\n" + syntax + "\n" + options + "\n";
}

// Follows the label line of several commands. It is a plain character pointer, so the text before
// it must be a std::string for the plus to join them; that is why the callers wrap their first
// literal.
const char *const kLabelNote =
    ", if label contains spaces it should be written in between \" characters.";

// The curve list, one row per curve number, as listECCCurveIds prints it.
std::string curve_list() {
    // The order is the data: a curve's number is its position counted from 1, so a name inserted
    // in the middle would renumber all that follow. NID_secp224k1 stands last and gets 29, the
    // number the genECCKeyPair row for curve 30 also expects.
    const char *names[] = {"NID_X9_62_prime192v1",
                           "NID_X9_62_prime256v1",
                           "NID_sect163k1",
                           "NID_sect163r2",
                           "NID_sect233k1",
                           "NID_sect233r1",
                           "NID_sect283k1",
                           "NID_sect283r1",
                           "NID_sect409k1",
                           "NID_sect409r1",
                           "NID_sect571k1",
                           "NID_sect571r1",
                           "NID_secp224r1",
                           "NID_secp384r1",
                           "NID_secp521r1",
                           "NID_secp256k1",
                           "NID_secp192k1",
                           "NID_brainpoolP160r1",
                           "NID_brainpoolP192r1",
                           "NID_brainpoolP224r1",
                           "NID_brainpoolP256r1",
                           "NID_brainpoolP320r1",
                           "NID_brainpoolP384r1",
                           "NID_brainpoolP512r1",
                           "CUSTOMIZED_NID_FRP256V1",
                           "NID_X25519",
                           "NID_X448",
                           "NID_ED25519",
                           "NID_secp224k1"};
    std::string out =
        "\n\nDescription\n===========\nThe following are HSM supported ECC CurveIds\n";
    int number = 1;
    for (const char *n : names) {
        // A row takes 7 characters of lead, 32 of name, 2 for the equals sign and its space, and
        // up to 2 digits, so 80 leaves ample room. The longest name here has 23 characters and
        // stays within its column.
        char row[80];
        // The name is padded on the right to 32 characters: NID_X9_62_prime192v1 has 20, so 12
        // spaces stand before "= 1". The row brings its line feed in front, which is why the list
        // needs its own at the end.
        std::snprintf(row, sizeof row, "\n      %-32s= %d", n, number++);
        out += row;
    }
    // The two line feeds close the last row and leave an empty line. genECCKeyPair's help holds
    // the same list and adds one more after it.
    return out + "\n\n";
}

// A block whose option lines go on past what is written out.
std::string head_of(const std::string &block) {
    // Takes off the final line feed that block() puts on. Where a gap follows, the block is not
    // finished yet, and the closing line feed has to come from the last piece instead.
    return block.substr(0, block.size() - 1);
}

// One row per command: its help block as pieces (written out, or a gap of
// lines of which only what they name is given), and lines the block must
// hold wherever they stand.
TEST_F(KeyOptions, HelpBlocks) {
    // Used by insertMaskedObject and unparkObject. It ends in a line feed of its own, so with the
    // one from block() the help closes with an empty line. The token-key form has none, and
    // importPubKey adds it by hand, so the two texts cannot replace each other even apart from the
    // wording.
    const std::string wait_lines =
        "\n       -min_srv specifies the number of servers the key should atleast be generated on "
        "or poll till it gets generated"
        "\n                (till the time specified by -timeout option)"
        "\n                if the key fails to get synced on required number of servers, the key "
        "will be deleted"
        "\n       -timeout specifies the number of seconds to wait for the key to get synced when "
        "min_srv option is used."
        "\n                If nothing is specified, the polling will continue forever\n";
    // The token-key form of the same lines (genSymKey, createPublicKey).
    const std::string token_wait_lines =
        "\n       -min_srv specifies the number of servers the token key should atleast be "
        "generated on or poll till it gets generated"
        "\n                (till the time specified by -timeout option)"
        "\n                if the key fails to get synced on required number of servers, the key "
        "will be deleted"
        "\n       -timeout specifies the number of seconds to wait for the key to get synced when "
        "min_srv option is used."
        "\n                If nothing is specified, the polling will continue forever";
    // The pair commands' four wait lines: only the second is worded.
    const std::vector<Piece> pair_wait = {
        gap({"-min_srv"}), text("\n                 (till the time specified by -timeout option)"),
        gap({"-timeout", "synced", "polling"})};
    // Shared by the three pair commands. It is the last piece of their written head, so the option
    // lines that follow must begin with a line feed.
    const std::string pair_head = "\nWhere: -h        displays this information";
    const std::string pair_tail_lines =
        "\n       -nex      set the key as non-extractable"
        "\n       -u        specifies the list of users to share with (separated by ,) (optional)";
    const std::string always =
        "\n       -always_authenticate   enforce user authorization for key usage operations like "
        "sign/decrypt";
    // The bracket lines of the DSA and ECC syntax are set apart by tabs alone, with no line feed
    // between them. The RSA syntax does break its lines, so it is written out separately below.
    const std::string dsa_brackets =
        "\t\t\t [-sess] [-nex] [-id <key ID>] [-parkable]"
        "\t\t\t [-u <user-ids>] [-m_value <0..8>] [-attest] [-always_authenticate]"
        "\t\t\t [-min_srv <minimum number of servers>] [-timeout <number of seconds>]"
        "\t\t\t [-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]";
    // Holds the option lines that DSA and ECC have in common, from the label to the user list. RSA
    // lists -parkable before -sess and -id, and since the pieces are matched as exact text it
    // cannot use this string.
    const std::string dsa_middle = std::string("\n       -l        specifies the key label") +
                                   kLabelNote +
                                   "\n       -sess     specifies key as session key"
                                   "\n       -id       specifies key ID"
                                   "\n       -parkable set the key as parkable (optional, valid "
                                   "only for token keys)" +
                                   pair_tail_lines;
    // Names given to the gap that ends genSymKey's help, whose lines are not written out in full.
    // The notes in brackets are entries like the attribute names. An attribute added to the help
    // is worth adding here too, as a gap vouches only for what it names.
    const std::vector<std::string> template_names = {
        "OBJ_ATTR_CLASS",        "OBJ_ATTR_TOKEN",
        "OBJ_ATTR_KEY_TYPE",     "OBJ_ATTR_ENCRYPT",
        "OBJ_ATTR_DECRYPT",      "OBJ_ATTR_SIGN",
        "OBJ_ATTR_VERIFY",       "OBJ_ATTR_WRAP",
        "OBJ_ATTR_UNWRAP",       "OBJ_ATTR_DERIVE",
        "OBJ_ATTR_PRIVATE",      "OBJ_ATTR_SENSITIVE",
        "OBJ_ATTR_EXTRACTABLE",  "(only for unwrap)",
        "OBJ_ATTR_DESTROYABLE",  "OBJ_ATTR_WRAP_WITH_TRUSTED",
        "OBJ_ATTR_MODULUS_BITS", "OBJ_ATTR_VALUE_LEN",
        "OBJ_ATTR_MODIFIABLE",   "OBJ_ATTR_LOCAL",
        "(only for wrap)",       "OBJ_ATTR_TRUSTED",
        "(only for wrap)",       "OBJ_ATTR_ALWAYS_SENSITIVE",
        "(only for wrap)"};
    // The pieces together must account for the whole output after the echo, from its first line
    // feed to its last. What stands in a gap is checked only by the names given to it, so a line
    // whose wording is known but whose place is not goes into the third member.
    struct Case {
        std::string word;
        std::vector<Piece> pieces;
        // These lines are searched in the whole block, so they may lie inside a gap. For genPBEKey
        // they pin the password, salt and iteration lines, which the empty gap leaves open.
        std::vector<std::string> also = {};  // exact lines whose place is not given
    };
    // Each entry becomes one script line with -h, in this order. The texts copy the program's
    // spelling, spacing and tabs as they are, odd ones included, so a correction made only here
    // would fail the test. A command whose layout differs from block() has its title and line
    // feeds written out in full.
    const Case cases[] = {
        {"findSingleKey",
         {text(block("\nChecks the existence of a key handle on all connected HSMs",
                     "\nSyntax: findSingleKey -h -k <key handle>",
                     "\nWhere: -h     displays this information"
                     "\n       -k     specifies the key handle to search for"))}},
        {"getKeyInfo",
         {text(block("\nShow key info specifying a key handle.",
                     "\nSyntax: getKeyInfo -h -k <key handle> ",
                     "\nWhere: -h  displays this information"
                     "\n       -k  specifies the key handle"))}},
        {"deleteKey",
         {text(block("\nDelete a key specifying a key handle.",
                     "\nSyntax: deleteKey -h -k <key handle>",
                     "\nWhere: -h  displays this information"
                     "\n       -k  specifies the key handle to delete"))}},
        {"setAttribute",
         {text(block("\nSet an attribute value for an object.",
                     "\nSyntax: setAttribute -h -o <object handle> -a <attribute> ",
                     "\nWhere: -h  displays this information"
                     "\n       -o  specifies the Object Handle"
                     "\n       -a  specifies the Attribute to set"
                     "\n           (only the following attribute's value can be modified)"
                     "\n           OBJ_ATTR_TOKEN                  = 1"))}},
        {"extractMaskedObject",
         {text(
             block("\nExtracts a masked object.",
                   "\nSyntax: extractMaskedObject -h -o <object handle> -out <masked object file>",
                   "\nWhere: -h    displays this information"
                   "\n       -o    specifies the object handle to mask"
                   "\n       -out  specifies the file to write the masked object"))}},
        {"insertMaskedObject",
         {text(block("\nInserts a masked object.",
                     "\nSyntax: insertMaskedObject -h -f <filename> \t\t\t   [-min_srv <minimum "
                     "number of servers>] [-timeout <number of seconds>]",
                     "\nWhere: -h       displays this information"
                     "\n       -f       specifies the file containing the masked key" +
                         wait_lines))}},
        {"importPubKey",
         {text(
             block("\nImport a PEM encoded public key onto HSM.",
                   "\nSyntax: importPubKey -h -l <label> -f <filename>\n"
                   "\t\t\t[-sess] [-id <key ID>] [-parkable] [-frp]\n"
                   "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]\n",
                   std::string("\nWhere: -h       displays this information"
                               "\n       -l       label for the new key") +
                       kLabelNote +
                       "\n       -f       file containing the PEM encoded public key"
                       "\n       -sess    specifies key as session key"
                       "\n       -id      specifies key ID"
                       "\n       -frp    option only for customized curve "
                       "(CUSTOMIZED_NID_FRP256V1).\n"
                       "\n       -parkable  set the key as parkable (optional, valid only for "
                       "token keys)" +
                       token_wait_lines + "\n"))}},
        {"genSymKey",
         {text(head_of(
              block("\nGenerates a Symmetric  keys.",
                    "\nSyntax: genSymKey -h -l <label > -t <key type> -s <key size>"
                    "\t\t\t[-sess] [-id <key ID>] [-nex] [-attest] [-parkable]"
                    "\t\t\t[-u <user-ids>] [-m_value <0..8>] [-splittable]"
                    "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]"
                    "\t\t\t[-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]"
                    "\t\t\t[-attr_file <attribute file>]"
                    "\t\t\t[-wrap_t <wrap template file>] [-unwrap_t <unwrap template file>]",
                    std::string("\nWhere: -h       displays this information"
                                "\n       -l       specifies the Key Label") +
                        kLabelNote +
                        "\n       -t       specifies the key type"
                        "\n                (16 = GENERIC_SECRET, 21 = DES3, 31 = AES)"
                        "\n       -s       specifies the key size in bytes"
                        "\n                for AES : 16, 24, 32"
                        "\n                    3DES: 24"
                        "\n                    GENERIC_SECRET: <= 800"
                        "\n       -sess    specifies key as session key"
                        "\n       -id      specifies key ID"
                        "\n       -nex     set the key as non-extractable"
                        "\n       -u       specifies the list of users to share with (separated "
                        "by ,) (optional)" +
                        token_wait_lines +
                        "\n       -attest  performs the attestation check on the firmware "
                        "response\n" +
                        kMValueHelp +
                        "\n       -attr_file  specifies attribute file (optional)"
                        "\n       -parkable"
                        "\n             set the key as parkable (optional, valid only for token "
                        "keys)"
                        "\n       -splittable set the key as splittable (optional)"
                        "\n             NOTE: minimum size of the splittable key is 32"
                        "\n       -wrap_t     specifies the file containing sub-attributes of "
                        "WRAP_TEMPLATE attribute"
                        "\n       -unwrap_t   specifies the file containing sub-attributes of "
                        "UNWRAP_TEMPLATE attribute"
                        "\n\t\tValid sub-attributes of wrap/unwrap template attributes are:"))),
          gap(template_names), text("\n")}},
        {"genPBEKey",
         {text("\n\nDescription\n===========\nGenerates a PBE DES3 key.\n"
               "\nSyntax: genPBEKey -h -l <label > -p <password> -s <salt> -c <iteration count>"
               "\t\t\t[-sess] [-nex] [-id <key ID>] [-attest] [-parkable]"
               "\t\t\t[-u <user-ids>] [-m_value <0..8>]"
               "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]"
               "\t\t\t[-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]\n"
               "\nWhere: -h        displays this information"),
          gap({}), text("\n")},
         {"\n       -p        specifies the password\n",
          "\n       -s        specifies the salt value: eg. name\n",
          "\n       -c        specifies the iteration count <= 10000: eg. 10\n"}},
        {"splitKey",
         {text(
              "\n\nDescription\n===========\nSplit a Symmetric  key into multiple symmetric keys."),
          gap({"NOTE: minimum split size is 16"}),
          text("\nSyntax: splitKey -h -k <handle of the key to be split> -l <label > -t <key type> "
               "-s <key size> \n\t\t\t[-sess] [-attest] [-attr <attribute file>] [-u <user-ids>] "
               "[-m_value <1..8>] \n\t\t\t[-manage_key_mvalue <1..8>] [-use_key_mvalue <1..8>]\n"
               "\nWhere: -h    displays this information"
               "\n       -k    specifies the key handle to be split"),
          gap({"-l", "-t", "-s"}), text("\n")},
         {"\n             (16 = GENERIC_SECRET, 21 = DES3, 31 = AES)",
          "\n             for AES: 16, 24, 32  3DES: 24, GENERIC_SECRET: <= 800",
          "\n       -attest does the attestation check for the received firmware response",
          "\n       -attr retrieves attributes to file(Optional)", kMValueHelp}},
        {"genParkingKey",
         {text("\n\nDescription\n===========\nGenerates a parking key.\n"
               "\nSyntax: genParkingKey -h -l <label > [-id <key ID>] [-attest] [-attr <attr "
               "filename>]\t\t\t   [-min_srv <minimum number of servers>] [-timeout <number of "
               "seconds>]\n"
               "\nWhere: -h    displays this information"
               "\n       -l    specifies the Key Label"
               "\n       -id   specifies key ID"
               "\n       -attest   does the attestation check for the recieved firmware response"
               "\n       -attr  retrieves attributes (Optional)"
               "\n       -min_srv specifies the number of servers the key should atleast be "
               "generated on or poll till it gets generated"),
          gap({"(till the time specified by -timeout option)", "-timeout"}), text("\n\n\n")}},
        {"findKey",
         {text(block(
             "\nFind keys optionally matching the specified key class, key label and modulus.",
             "\nSyntax: findKey -h [-c <key class>] [-t <key type>]\n\t\t [-l <key label>] [-id "
             "<key ID>] [-idx <key ID in hex>] [-parking]\n\t\t [-parkable] [-sess 0/1] [-u "
             "<user-ids>] \n\t\t [-m <modulus>] [-kcv <kcv in hex>]\n\t\t [-splittable <0/1>] "
             "[-split <0/1>]",
             std::string("\nWhere: -h     displays this information"
                         "\n       -c     specifies the key class to find (optional)\n"
                         "              2 = public\n              3 = private\n              4 = "
                         "secret"
                         "\n       -t     specifies the key type to find (optional)\n"
                         "              0  = RSA\n              1  = DSA\n              3  = EC\n"
                         "              16 = GENERIC_SECRET\n              19 = DES\n"
                         "              21 = DES3\n              31 = AES"
                         "\n       -l     specifies the key label to find (optional)") +
                 kLabelNote +
                 "\n       -id    specifies key ID (optional)"
                 "\n       -idx   specifies key ID in Hex (optional)"
                 "\n       -parking   option to search only parking keys(optional)"
                 "\n       -parkable  option to search only parkable keys(optional)"
                 "\n       -sess  specifies option to find only session keys(1) or only token "
                 "keys(0) (optional)"
                 "\n       -u     specifies the list of users shared with (separated by ,) "
                 "(optional)"
                 "\n       -m     specifies the hex file containing RSA modulus to match with "
                 "(optional). Should be only hex digits"
                 "\n       -kcv   specifies the Key Check Value to be searched for (optional)"
                 "\n       -splittable <0/1> option to search(1)/drop(0) only splittable keys "
                 "(optional)"
                 "\n       -split  <0/1>     option to search(1)/drop(0) only keys generated "
                 "through split operation (optional)"))}},
        {"getAttribute",
         {text(block("\nGet an attribute from an object.",
                     "\nSyntax: getAttribute -h -o <object Handle> -a <attribute> -out <attribute "
                     "file> [-attest] [-kcv_for_generic_secret_keys]",
                     "\nWhere: -h       displays this information"
                     "\n       -o       specifies the object handle"
                     "\n       -a       specifies the attribute to read.(512 for all attributes)"
                     "\n       -out     specifies the file to write the attribute value"
                     "\n       -attest  performs the attestation check on the firmware response"
                     "\n       -getND   Gets not defined values as 0xFF (Optional)"
                     "\n       -kcv_for_generic_secret_keys computes and fetches KCV for generic "
                     "secret keys if it is not present(Optional)"
                     "\n       (run listAttributes to see a list of all possible attribute "
                     "values)"))}},
        {"listAttributes",
         {text("\n\nDescription\n===========\nThe following are all of the possible attribute "
               "values for getAttributes.\n"),
          gap({"OBJ_ATTR_CLASS", "OBJ_ATTR_TOKEN", "OBJ_ATTR_LABEL"}), text("\n")}},
        {"parkObject",
         {text(block("\nParks an object with the specified parking key.",
                     "\nSyntax: parkObject -h -o <object handle> -p <parking key handle> -out "
                     "<parked object file>[-auth <auth data file>] [-attest]",
                     "\nWhere: -h       displays this information"
                     "\n       -o       specifies the object handle to mask"
                     "\n       -p       specifies the handle of the parking key to be used"
                     "\n       -out     specifies the file to write the parked object"
                     "\n       -auth    specifies the file to write the auth data of the parked "
                     "object(Optional)"
                     "\n       -attest  does the attestation check for the recieved firmware "
                     "response\n"
                     "\n\tUser need to specify the parking key to be used for this operation. The "
                     "parked object"
                     "\n\twill have the key and it's attributes, masked with parking key, along "
                     "with the auth data\n\n"))}},
        {"unparkObject",
         {text(block("\nUnparks a parked object using the specified parking key.",
                     "\nSyntax: unparkObject -h -f <filename> [-p <parking_key>] [-attest]\n\t\t\t "
                     "[-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
                     "\nWhere: -h  displays this information"
                     "\n       -f  specifies the file containing the masked key"
                     "\n       -p  specifies the handle of the parking key to be used for "
                     "unpark(Optional)"
                     "\n       -attest  does the attestation check for the recieved firmware "
                     "response\n"
                     "\n\tIf the parking key handle is not provided, the firmware would do a "
                     "reverse lookup"
                     "\n\tto try and find the parking key used for the operation, making use of "
                     "the auth data.\n"
                     "\n\tTo avoid the time latency involved in finding the parking key, specify "
                     "the parking"
                     "\n\tkey handle. Do note that, the operation would be successful only if the "
                     "correct"
                     "\n\tparking key is specified. Usage of any other key for unparking, would "
                     "lead to a failure" +
                         wait_lines))}},
        {"exportPubKey",
         {text("\n\nDescription\n===========\nExport a public key in PEM encoded format.\n"
               "\nSyntax: exportPubKey -h -k <key handle> -out <key file>\n\n"
               "\nWhere: -h    displays this information"
               "\n       -k    specifies the public key handle"
               "\n       -out  specifies the file to write the exported public key\n\n")}},
        {"createPublicKey",
         {text(block("\nCreates RSA public key.",
                     "\nSyntax: createPublicKey -h -m <modulus> -e <exponent> -l <label>"
                     "\t\t\t[-sess] [-id <key ID>] [-parkable]"
                     "\t\t\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
                     std::string("\nWhere: -h       displays this information"
                                 "\n       -m       specifies the modulus in hex format"
                                 "\n                ex: when modulus is extracted using \"openssl "
                                 "rsa -in <key file> -modulus\""
                                 "\n       -e       specifies the exponent: eg. 3"
                                 "\n       -l       specifies the label") +
                         kLabelNote +
                         "\n       -sess    specifies key as session key"
                         "\n       -id      specifies key ID"
                         "\n       -parkable  set the key as parkable (optional, valid only for "
                         "token keys)"
                         "\n                Note: For more details on the usage of this"
                         "\n                      command, please refer Zym3Util example "
                         "documentation" +
                         token_wait_lines))}},
        {"listECCCurveIds", {text(curve_list())}},
    };
    // The pair commands: written head, the wait lines' gaps, written tail.
    auto pair_case = [&](const std::string &word, const std::string &head,
                         const std::string &before_wait, const std::string &end) {
        // The head and the lines before the wait options form one exact text. A gap takes over
        // from -min_srv on, because the wording of that line is not given.
        Case c{word, {text(head + before_wait)}};
        // Copies the shared wait pieces in their order: a gap for -min_srv, the one worded line,
        // then a gap for -timeout.
        for (const Piece &p : pair_wait) c.pieces.push_back(p);
        // The written text resumes at the M value help, which ends the last gap. The end differs
        // by command: a line feed for RSA and DSA, the curve list and a line feed for ECC.
        c.pieces.push_back(text(std::string(kMValueHelp) + end));
        return c;
    };
    // Each bracket line starts with a line feed, three tabs and a space, unlike the run-on lines
    // of the DSA and ECC syntax.
    const std::string rsa_syntax =
        "\nSyntax: genRSAKeyPair -h -m <modulus length> -e <public exponent> -l <label>\n\t\t\t "
        "[-sess] [-nex] [-id <key ID>] [-parkable]\n\t\t\t [-u <user-ids>] [-m_value <0..8>] "
        "[-attest] [-always_authenticate]"
        "\n\t\t\t [-min_srv <minimum number of servers>] [-timeout <number of seconds>]"
        "\n\t\t\t [-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>]";
    // Joined by hand and not with block(), since the wait lines fall in the middle of the options
    // and block() would close the text too early.
    const std::string rsa_head =
        "\n\nDescription\n===========\nGenerate RSA key pair specifying modulus length, public "
        "exponent\nand key label.\n" +
        rsa_syntax + "\n" + pair_head;
    // Stops just before -min_srv, where the first gap begins. Its last line must be the one for
    // -always_authenticate; an option printed after the wait lines does not belong here.
    const std::string rsa_lines =
        std::string(
            "\n       -m        specifies the modulus length: eg. 2048"
            "\n       -e        specifies the public exponent: any odd number typically "
            ">= 65537 to 2^31 - 1"
            "\n       -l        specifies the key label") +
        kLabelNote +
        "\n       -parkable set the key as parkable (optional, valid only for token keys)"
        "\n       -sess     specifies key as session key"
        "\n       -id       specifies key ID" +
        pair_tail_lines +
        "\n       -attest   performs the attestation check on the firmware response" + always;
    // The order matters further down, where entries 0 and 1 are copied for the second command
    // words of RSA and DSA.
    std::vector<Case> pairs = {
        pair_case("genRSAKeyPair", rsa_head, rsa_lines, "\n"),
        pair_case("genDSAKeyPair",
                  "\n\nDescription\n===========\nGenerate DSA key pair specifying modulus length "
                  "and key label.\n\nSyntax: genDSAKeyPair -h -m <modulus length> -l <label>" +
                      dsa_brackets + "\n" + pair_head,
                  "\n       -m        specifies the modulus length in bits:"
                  "\n                 Should be either 1024, 2048 or 3072" +
                      dsa_middle +
                      "\n       -attest   performs the attestation check on the firmware "
                      "response" +
                      always,
                  "\n"),
        pair_case("genECCKeyPair",
                  "\n\nDescription\n===========\nGenerate ECC key pair specifying the curve "
                  "id\nand key label.\n\nSyntax: genECCKeyPair -h -i <EC curve id> -l <label>" +
                      dsa_brackets + "\n" + pair_head,
                  "\n       -i        specifies the Curve ID" + dsa_middle +
                      "\n       -attest   performs the attestation check for the received "
                      "firmware response" +
                      always,
                  curve_list() + "\n"),
    };
    // Joins both tables so that the script and the checks go through the same list. An entry added
    // to all after the script text is built would have no output to be checked against.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), pairs.begin(), pairs.end());
    // The other command words of the RSA and DSA pairs print the same blocks.
    Case rsa = pairs[0], dsa = pairs[1];
    // Only the word changes. The expected pieces stay those of genRSAKeyPair, so the block printed
    // for this word must still say genRSAKeyPair in its syntax line.
    rsa.word = "rsaGenKeyPair";
    dsa.word = "dsaGenKeyPair";
    all.push_back(rsa);
    all.push_back(dsa);
    std::string script_text;
    for (const Case &c : all) script_text += c.word + " -h\n";
    // A block is cut out up to the next "Command String: ". The last entry, dsaGenKeyPair, has no
    // command after it in the list, and without this line whatever the shell prints at its end
    // would count as part of the block.
    script_text += "findSingleKey -h\n";  // closes the last block
    ShellRun run = run_shell({"scriptfile", script(script_text)}, "", {}, dir_.path());
    // exportPubKey's help ends with -1, which fails the script.
    EXPECT_EQ(run.code, 1) << run.out;
    // Works on the raw output, where check() uses the normalised one, so the spaces, tabs and line
    // feeds are compared as the program printed them.
    for (const Case &c : all) {
        // The same form of echo as in check(): a space after each word, also before the line feed.
        const std::string head = "Command String: " + c.word + " -h \n";
        std::string out = between(run.out, head, "Command String: ");
        // An ASSERT, because the next step cuts off as many characters as the echo has. If the
        // echo were not at the front, that would remove part of something else and the comparison
        // would mean nothing. The test stops at the first command without its echo.
        ASSERT_EQ(out.compare(0, head.size(), head), 0) << c.word << "\n" << out;
        // Leaves only what the command itself printed, so the pieces begin with the block's first
        // line feed.
        out.erase(0, head.size());
        EXPECT_TRUE(matches(out, c.pieces)) << c.word << "\n" << out;
        // The failure text names the lacking line, since these lines have no place by which to
        // find them in the block.
        for (const std::string &line : c.also)
            EXPECT_NE(out.find(line), std::string::npos) << c.word << " lacks: " << line;
    }
}

}  // namespace
}  // namespace keytest

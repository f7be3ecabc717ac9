// The line tokenizer, the script-line reader, echo masking and the
// dispatcher's table, in-process over the shell library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "echo_mask.h"
#include "line_input.h"
#include "shell_state.h"
#include "temp_dir.h"
#include "tokenizer.h"

namespace keytest {
namespace {

using keyutil::free_vector_words;
using keyutil::GetCommandLineArgs;

// One input line with what the tokenizer must return and print. A blank line also has an empty
// word list, so it looks like a refused one unless something is printed, and a line with too many
// words prints nothing either.
struct TokenCase {
    const char *name;
    std::string line;
    std::vector<std::string> words;  // empty: the line is refused (count 1)
    std::string printed;             // what the tokenizer prints
};

const std::string kQuoteError =
    "Invalid command line argument,\n'\"' character should be given with '\\\"'\n(OR)\nargument "
    "should be enclosed between '\"' characters\n";

// Gives "w0 w1 ... " with a blank after the last word too. list_of(n) gives the same words as a
// list, so the two must be called with the same count.
std::string words_of(int n) {
    std::string line;
    for (int i = 0; i < n; ++i) line += "w" + std::to_string(i) + " ";
    return line;
}
std::vector<std::string> list_of(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("w" + std::to_string(i));
    return v;
}

std::vector<TokenCase> token_cases() {
    // Quotes group words after -l, -pl and -dl, while after -t they are ordinary text. The long
    // cases sit on both sides of a limit: 1398 quoted characters pass and 1399 are refused, a
    // plain word passes at 1399 and fails at 1400, and 98 words pass where 99 do not. Mind the C++
    // escapes: the "other backslash" case holds a backslash and the letter n, not a line feed.
    return {
        {"blanks_separate", "  genSymKey   -l  k1 ", {"genSymKey", "-l", "k1"}, ""},
        {"tab_belongs_to_word", "a\tb c", {"a\tb", "c"}, ""},
        {"quoted_label", "x -l \"my key\"", {"x", "-l", "my key"}, ""},
        {"quoted_pl_and_dl", "x -pl \"a b\" -dl \"c d\"", {"x", "-pl", "a b", "-dl", "c d"}, ""},
        {"escaped_quote", "x -l \"a\\\"b\"", {"x", "-l", "a\"b"}, ""},
        {"other_backslash_kept", "x -l \"a\\nb\"", {"x", "-l", "a\\nb"}, ""},
        {"text_after_closing_quote_dropped", "x -l \"ab\"cd e", {"x", "-l", "ab", "e"}, ""},
        {"two_quotes_empty_word", "x -l \"\" y", {"x", "-l", "", "y"}, ""},
        {"lone_quote_at_end_empty_word", "x -l \"", {"x", "-l", ""}, ""},
        {"unterminated_quote_refused", "x -l \"my key", {}, kQuoteError},
        {"quote_after_other_option_is_text", "x -t \"a b\"", {"x", "-t", "\"a", "b\""}, ""},
        {"quoted_1398_accepted",
         "x -l \"" + std::string(1398, 'q') + "\"",
         {"x", "-l", std::string(1398, 'q')},
         ""},
        {"quoted_1399_refused", "x -l \"" + std::string(1399, 'q') + "\"", {}, kQuoteError},
        {"word_1399_accepted", "x " + std::string(1399, 'w'), {"x", std::string(1399, 'w')}, ""},
        {"word_1400_refused",
         "x " + std::string(1400, 'w'),
         {},
         "Error: Reached max token/argument size 1399\n"},
        {"98_words_accepted", words_of(98), list_of(98), ""},
        {"99_words_refused_silently", words_of(99), {}, ""},
        {"blank_line_no_words", "    ", {}, ""},
    };
}

class Tokenizer : public ::testing::TestWithParam<TokenCase> {
  protected:
    // Runs even when a fatal check ends the test early, so words from one case do not stay behind
    // for the next. The words must not be freed sooner, because the test body still reads them
    // through v.
    void TearDown() override { free_vector_words(); }
};

TEST_P(Tokenizer, Line) {
    const TokenCase &c = GetParam();
    // Starts at a value that no case expects, so a tokenizer that leaves count unset fails.
    int count = -1;
    testing::internal::CaptureStdout();
    char **v = GetCommandLineArgs(c.line.c_str(), &count);
    // Pushes output still held in the stdio buffer into the capture before it is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // Words start at index 1, as in an argv whose slot 0 is the program name, so the count is one
    // more than the number of words. A refused line gives 1. The check is fatal because the loop
    // would otherwise read past the end of v.
    ASSERT_EQ(count, static_cast<int>(c.words.size()) + 1);
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(v[i + 1], c.words[i]) << i;
}

// The test framework accepts only letters, digits and underscores in these names and wants each to
// be unique, which is why the cases are named in that style.
INSTANTIATE_TEST_SUITE_P(Lines, Tokenizer, ::testing::ValuesIn(token_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Script files as bytes: the lines read and whether each ended the file.
struct ScriptCase {
    // Each pair in lines is the text of one read and its return value, where 1 means that the read
    // reached the end of the file.
    const char *name;
    std::string bytes;
    std::vector<std::pair<std::string, int>> lines;
};

std::vector<ScriptCase> script_cases() {
    // Longer than the reader's limit: the first 2999 characters are returned and the rest is
    // dropped, so the next read gives "next" and not the remaining 2001 characters.
    const std::string long_line(5000, 'L');
    // A file that ends in a line feed gives one more read, empty and with 1. Without the final
    // line feed, the last text and the 1 arrive together. The 0xFF byte counts as the end, so the
    // "c" after it is not returned. That literal is split in two because c is a hex digit and
    // would otherwise become part of the \x escape.
    return {
        {"empty_file", "", {{"", 1}}},
        {"no_final_line_feed", "a\nb", {{"a", 0}, {"b", 1}}},
        {"crlf", "a\r\nb\r\n", {{"a", 0}, {"b", 0}, {"", 1}}},
        {"ff_ends_the_file",
         "a\nb\xff"
         "c\n",
         {{"a", 0}, {"b", 1}}},
        {"long_line_cut",
         long_line + "\nnext\n",
         {{std::string(2999, 'L'), 0}, {"next", 0}, {"", 1}}},
    };
}

class ScriptReader : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptReader, Lines) {
    const ScriptCase &c = GetParam();
    aw::TempDir dir("aw-keyutil-script");
    const std::string path = dir.file("s");
    // Binary mode, so that the CR, LF and 0xFF bytes reach the reader unchanged.
    FILE *w = std::fopen(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), w);
    std::fclose(w);
    // The open file is kept inside the library, and the reads below take no handle. The file must
    // therefore be closed before the next case opens its own.
    ASSERT_EQ(keyutil::openScriptFile(path.c_str()), 0);
    char buf[keyutil::kLineLimit];
    for (const auto &[text, end] : c.lines) {
        int r = keyutil::readLineFromScriptFile(buf, sizeof buf);
        // This check and the next are not fatal, so a mismatch still leads to closeScriptFile() at
        // the end.
        EXPECT_EQ(std::string(buf), text);
        EXPECT_EQ(r, end) << text;
        // After a wrong end marker the remaining lines would be out of step, so they would add
        // only misleading failures.
        if (r != end) break;
    }
    keyutil::closeScriptFile();
}

INSTANTIATE_TEST_SUITE_P(Files, ScriptReader, ::testing::ValuesIn(script_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A null path is part of the contract: it must give the same result 1 as a missing file, without a
// crash.
TEST(ScriptReaderOpen, MissingFileIsRefused) {
    EXPECT_EQ(keyutil::openScriptFile("/nonexistent/script"), 1);
    EXPECT_EQ(keyutil::openScriptFile(nullptr), 1);
}

struct MaskCase {
    const char *line;
    const char *shown;
};

TEST(EchoMask, SecretValuesAreAsterisks) {
    // A value is replaced by as many asterisks as it has characters, and the blanks around it
    // stay. Whether an option is secret depends on the command: -p is masked for authUser and
    // genPBEKey but not for genSymKey. With no word after it, as in "authUser -l -p", there is
    // nothing to mask. In the last row the first -p stays visible, and each following word is
    // masked because the word before it is -p.
    const MaskCase cases[] = {
        {"authUser -s u -p secret1 -k 1 -c 2", "authUser -s u -p ******* -k 1 -c 2"},
        {"genPBEKey -l k -p pw -s salt -c 5", "genPBEKey -l k -p ** -s salt -c 5"},
        {"deriveSymKey -mackey 00112233 -l x", "deriveSymKey -mackey ******** -l x"},
        {"  authUser   -p   abc", "  authUser   -p   ***"},
        {"genSymKey -p 5 -l x", "genSymKey -p 5 -l x"},
        {"authUser -l -p", "authUser -l -p"},
        // A secret-valued option given as a value still introduces the next
        // word: "-p" is the label here and "pw" the password.
        {"genPBEKey -l -p -p pw -s s -c 5", "genPBEKey -l -p ** ** -s s -c 5"},
        {"genPBEKey -l -p -p -p pw", "genPBEKey -l -p ** ** **"},
    };
    for (const MaskCase &c : cases) EXPECT_EQ(keyutil::mask_line(c.line), c.shown) << c.line;
}

// Checks the table itself: its size, that no word occurs twice, and that the alternative names
// lead to the same handler.
TEST(Dispatcher, TableHoldsTheCommandWords) {
    size_t n = 0;
    const keyutil::CommandRow *rows = keyutil::command_rows(&n);
    // Adding or removing a command word means changing this number as well.
    EXPECT_EQ(n, 59u);
    std::vector<std::string> words;
    for (size_t i = 0; i < n; ++i) words.push_back(rows[i].word);
    // std::unique only finds equal neighbours, so the words must be sorted first. It returns the
    // end iterator when there was nothing to remove.
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::unique(words.begin(), words.end()), words.end()) << "no word twice";
    const std::pair<const char *, const char *> aliases[] = {
        {"rsaGenKeyPair", "genRSAKeyPair"},
        {"dsaGenKeyPair", "genDSAKeyPair"},
        {"getPrivKeyfile", "getKestrixPrivKey"},
    };
    for (const auto &[a, b] : aliases) {
        // Fatal, because the handler comparison below dereferences both results.
        ASSERT_NE(keyutil::find_command(a), nullptr) << a;
        ASSERT_NE(keyutil::find_command(b), nullptr) << b;
        EXPECT_EQ(keyutil::find_command(a)->handler, keyutil::find_command(b)->handler) << a;
    }
    EXPECT_NE(keyutil::find_command("getHSMInfo")->handler, nullptr);
}

// A word in the wrong case is treated like an unknown one: the command list is printed and the
// result is 0. This holds for "Exit" too, which therefore must not end the shell.
TEST(Dispatcher, WordsAreCaseSensitive) {
    struct Case {
        std::vector<const char *> words;
        StatusCode result;
        // Whether the command list must appear in the output. It is compared in both directions,
        // so "exit" fails if it prints the list.
        bool lists_commands;
    };
    const Case cases[] = {
        {{"Zym3Util", "GETHSMINFO"}, 0, true},
        {{"Zym3Util", "gethsminfo"}, 0, true},
        {{"Zym3Util", "help"}, 0, true},
        {{"Zym3Util"}, 0, true},
        {{"Zym3Util", "exit"}, keyutil::kExitRequested, false},
        {{"Zym3Util", "Exit"}, 0, true},
    };
    for (const Case &c : cases) {
        // Built like the argv of main(): writable pointers, ended by a null that the count passed
        // below leaves out. Each entry points into the case's own words, so nothing is copied or
        // freed.
        std::vector<char *> argv;
        for (const char *w : c.words) argv.push_back(const_cast<char *>(w));
        argv.push_back(nullptr);
        // Set to a value other than the expected 0, so the check below shows that the call wrote
        // to it.
        StatusCode status = 99;
        testing::internal::CaptureStdout();
        StatusCode r =
            keyutil::ZymUtil_main(static_cast<int>(c.words.size()), argv.data(), &status);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << (c.words.size() > 1 ? c.words[1] : "(none)");
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(out.find("\nHelp Commands Available:") != std::string::npos, c.lists_commands);
    }
}

// Console lines read plainly: the prompt and one blank, CR dropped, the
// rest of a long line read past, the end of input told apart from an empty
// line.
TEST(ConsoleReader, LinesFromStandardInput) {
    aw::TempDir dir("aw-keyutil-console");
    const std::string path = dir.file("in");
    {
        // The braces keep the writing handle local, and it is closed before the file is opened
        // again as standard input. The second line is empty, the third is over the length limit,
        // and the last has no line feed.
        FILE *w = std::fopen(path.c_str(), "wb");
        ASSERT_NE(w, nullptr);
        const std::string text = "ab\rc\n\n" + std::string(5000, 'x') + "\nlast";
        std::fwrite(text.data(), 1, text.size(), w);
        std::fclose(w);
    }
    // Replaces standard input for the whole process, not just for this test, so it has to be
    // redirected again at the end.
    ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
    struct Want {
        std::string text;
        bool at_end;
    };
    // The empty second line and the read past the end both give "" and length 0, and only at_end
    // tells them apart. "last" has no line feed, so its text and the end come in the same read.
    // The long line takes up one entry because its remaining 2001 characters are skipped.
    const Want wants[] = {
        {"abc", false}, {"", false}, {std::string(2999, 'x'), false}, {"last", true}, {"", true}};
    char buf[keyutil::kLineLimit];
    testing::internal::CaptureStdout();
    for (const Want &w : wants) {
        // Starts as the opposite of the expected value, so a call that leaves at_end untouched
        // fails.
        bool at_end = !w.at_end;
        int n = keyutil::GetConsoleString("Prompt:", buf, sizeof buf, &at_end);
        EXPECT_EQ(std::string(buf), w.text);
        EXPECT_EQ(n, static_cast<int>(w.text.size()));
        EXPECT_EQ(at_end, w.at_end) << w.text.substr(0, 8);
    }
    std::string shown = testing::internal::GetCapturedStdout();
    // One prompt for each of the five reads, each with one blank after it. Skipping the rest of
    // the long line must not print another.
    EXPECT_EQ(shown, "Prompt: Prompt: Prompt: Prompt: Prompt: ");
    // Later reads from standard input then meet an immediate end, not the temporary file.
    std::freopen("/dev/null", "rb", stdin);
}

// The command list, written out from its section table.
TEST(Dispatcher, CommandListVerbatim) {
    // Compared byte for byte, so the trailing blanks, the uneven columns and the tabs in the
    // headings are part of the expectation. The alternative words rsaGenKeyPair, dsaGenKeyPair and
    // getPrivKeyfile are accepted as commands but not listed here. A new entry in the section
    // table has to be added at the same place in this text.
    const std::string want =
        "\n"
        "\nHelp Commands Available:"
        "\n"
        "\nSyntax: <command> -h                                     \n"
        "\n"
        "\n   Command               Description"
        "\n   =======               ==========="
        "\n"
        "\n   exit                   Exits this application"
        "\n   help                   Displays this information"
        "\n\n\tAudit Log Commands"
        "\n   getAuditUDD            Get the audit UDD"
        "\n   setAuditUDD            Set/Clear the audit UDD"
        "\n\n\tCertificate Setup Commands"
        "\n   getCert                Gets Partition Certificates stored on HSM"
        "\n\n\tConfiguration and Admin Commands"
        "\n   getHSMInfo             Gets the HSM Information"
        "\n   getPartitionInfo       Gets the Partition Information"
        "\n   listUsers              Lists all users of a partition   "
        "\n   loginHSM               Login to the HSM"
        "\n   loginStatus            Gets the Login Information"
        "\n   logoutHSM              Logout from the HSM"
        "\n\n\t Context based user authorization Commands"
        "\n   allocContext           Allocate Context"
        "\n   authUser               Authorize User"
        "\n   freeContext            Free Context"
        "\n\n\tHelper Commands"
        "\n   Error2String           Converts Error codes to Strings"
        "\n                          save key handle in fake PEM format"
        "\n   getKestrixPrivKey       Saves an RSA private key handle"
        "\n                          in fake PEM format"
        "\n   IsValidKeyHandlefile   Checks if private key file has"
        "\n                          an HSM key handle or a real key"
        "\n   listAttributes         List all attributes for getAttributes"
        "\n   listECCCurveIds        List HSM supported ECC CurveIds"
        "\n\n\tKey Derivation Commands"
        "\n   deriveSymKey           Derive Symmetric Key"
        "\n\n\tKey Generation Commands"
        "\n\n\tAsymmetric Keys:"
        "\n   genDSAKeyPair          Generates a DSA Key Pair"
        "\n   genECCKeyPair          Generates an ECC Key Pair"
        "\n   genRSAKeyPair          Generates an RSA Key Pair"
        "\n\n\tSymmetric Keys:"
        "\n   genParkingKey          Generates a parking key"
        "\n   genPBEKey              Generates a PBE DES3 key"
        "\n   genSymKey              Generates a Symmetric keys"
        "\n   splitKey               Split one symmetric key into multiple symmetric keys"
        "\n\n\tKey Import/Export Commands"
        "\n   atomicGenAndWrapASymKey Generates Asymmetric key"
        "\n                           and Wraps its private key with provided public key(DER "
        "format)"
        "\n   atomicGenAndWrapSymKey Generates Symmetric key"
        "\n                          and Wraps with provided public key(DER format)"
        "\n   createPublicKey        Creates an RSA public key"
        "\n   exportPrivateKey       Exports RSA/DSA/EC private key"
        "\n   exportPubKey           Exports RSA/DSA/EC Public key"
        "\n   exSymKey               Exports a Symmetric key"
        "\n   importPrivateKey       Imports RSA/DSA/EC private key"
        "\n   importPubKey           Imports RSA/DSA/EC Public key"
        "\n   imSymKey               Imports a Symmetric key"
        "\n   unWrapKey              UnWraps a key into HSM using the specified handle"
        "\n   unWrapKeyWithSize      UnWraps a key into HSM using the key size"
        "\n   wrapKey                Wraps a key from HSM using the specified handle"
        "\n\n\tKey Management Commands"
        "\n   deleteKey              Delete Key"
        "\n   findKey                Find Key"
        "\n   findSingleKey          Find single Key"
        "\n   getAttribute           Reads an attribute from an object"
        "\n   getKeyInfo             Get Key Info about shared users/sessions"
        "\n   setAttribute           Sets an attribute of an object"
        "\n\n\tKey Transfer Commands"
        "\n   extractMaskedObject    Extracts a masked object"
        "\n   insertMaskedObject     Inserts a masked object"
        "\n   parkObject                         Park an object using a parking key"
        "\n   unparkObject                       Unpark a parked object using parking key"
        "\n\n\tM of N commands"
        "\n   approveToken           Approves an MxN service"
        "\n   delToken               delete Token(s)"
        "\n   getToken               Initiate an MxN service and get Token"
        "\n   listTokens             List all Tokens in the current partition"
        "\n\n\tManagement Crypto Commands"
        "\n   aesUnwrapPkcs5Buffer   Does KW PKCS5 Pad Unwrap"
        "\n   aesWrapUnwrap          Does NIST AES Wrap/Unwrap"
        "\n   sign                   Generates a signature"
        "\n   verify                 Verifies a signature"
        "\n";
    testing::internal::CaptureStdout();
    keyutil::Help_AllCommands("Zym3Util");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}

}  // namespace
}  // namespace keytest

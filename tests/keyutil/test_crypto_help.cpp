// The help blocks of the token, sign, verify, derive and generate-and-wrap
// commands, written from their texts line by line: the frame of every help block ("\n",
// "\nDescription", "\n===========", the description, "\n", the syntax
// lines, "\n", the option lines, "\n"), run in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "help_match.h"

namespace keytest {
namespace {

// Runs command handlers in-process so that they print their help, captures standard output and
// checks it together with the returned status. The first test builds each expected text with
// frame(), with mechanisms() supplying the list that sign and verify share, and wants the output
// equal in full. The second describes longer texts as a row of pieces, text for wording that is
// spelled out and gap for stretches where only some strings are listed, and hands them to
// matches(). A change to the spelled-out wording of a command's help has to be made here too,
// blanks included.
std::string frame(const std::string &description, const std::string &syntax,
                  const std::string &options) {
    // The parts bring a leading newline and no trailing one, so the "\n" between them leaves an
    // empty line: "\nA" and "\nSyntax: B" come out as A, an empty line, then Syntax: B. A part
    // ending in a newline would add a second empty line.
    return "\n\nDescription\n===========" + description + "\n" + syntax + "\n" + options + "\n";
}

// Builds the mechanism list, one line per entry. The caller gives the indent because the option
// columns of sign and verify differ by one blank; with an indent of two blanks the first line
// reads "  SHA1_RSA_PKCS       - 0".
std::string mechanisms(const std::string &indent) {
    // The names are padded to 20 characters so that the dashes line up, and that padding is part
    // of the compared text. The numbers jump from 9 to 15, so they are written out and not taken
    // from the position in the table.
    const char *names[][2] = {{"SHA1_RSA_PKCS       ", "0"},  {"SHA256_RSA_PKCS     ", "1"},
                              {"SHA384_RSA_PKCS     ", "2"},  {"SHA512_RSA_PKCS     ", "3"},
                              {"SHA224_RSA_PKCS     ", "4"},  {"SHA1_RSA_PKCS_PSS   ", "5"},
                              {"SHA256_RSA_PKCS_PSS ", "6"},  {"SHA384_RSA_PKCS_PSS ", "7"},
                              {"SHA512_RSA_PKCS_PSS ", "8"},  {"SHA224_RSA_PKCS_PSS ", "9"},
                              {"ECDSA_SHA1          ", "15"}, {"ECDSA_SHA224        ", "16"},
                              {"ECDSA_SHA256        ", "17"}, {"ECDSA_SHA384        ", "18"},
                              {"ECDSA_SHA512        ", "19"}};
    std::string out;
    // The newline goes in front, so the list can follow its heading directly and the next option
    // line still starts with a newline of its own.
    for (auto &n : names) out += "\n" + indent + n[0] + "- " + n[1];
    return out;
}

// Every row prints help, but the status depends on the command: -h gives 0 for getToken,
// approveToken and delToken and 0x40000089 for sign and verify, while listTokens prints its help
// for the stray word "x" and returns 0xFFFFFFFF. The blanks after "information" in some rows are
// part of the output and must stay.
TEST(CryptoHelp, Blocks) {
    struct Case {
        // The command name and its arguments; the loop puts the program name in front.
        std::vector<std::string> words;
        std::string expected;
        uint32_t status;
    } cases[] = {
        {{"getToken", "-h"},
         frame("\nInitiates an MxN auth service and returns a token",
               "\nSyntax: getToken -n <ServiceNo> -k <Key> -u <user_name> -f "
               "<token_file_to_store> [-F flags]",
               "\nWhere: -h  displays this information   \n       -n  Service Number"
               "\n\t\t5 - USE_KEY\n\t\t6 - MANAGE_KEY\n       -k  Key to be approved"
               "\n       -u  user name\n       -f  File name to write the token\n       -F  "
               "flags\n           4 - Clean and create token if there are no free tokens"
               "\n           and existing tokens are timedout"),
         0},
        {{"approveToken", "-h"},
         frame("\nApproves an MxN protected service identified by Token",
               "\nSyntax: approveToken -h -af <approval-template-file> ",
               "\nWhere: -h   displays this information   \n       -af  approval blob file"),
         0},
        {{"listTokens", "x"},
         frame("\nGets all approved tokens", "\nSyntax: listTokens",
               "\nWhere: -h   displays this information   "),
         0xFFFFFFFFu},
        {{"delToken", "-h"},
         frame("\ndelete one or more  mofn token",
               "\nSyntax: delToken -tf <token file> || -f <delete flags> || -k <Key Handle>",
               "\nWhere: -h   displays this information   \n       -tf  token to be deleted"
               "\n       -f   Delete Flags \n            - 4 for all tokens of user"
               "\n       -k   delete all tokens of the user for the key"),
         0},
        {{"sign", "-h"},
         frame("\nGenerates signature on the given data with given Private Key",
               "\nSyntax: sign -h -f <msg file> -k <key handle> -m <signature mechanism> -out "
               "<signature file>\t\t\t[-slen <salt length>]",
               "\nWhere: -h   displays this information\n       -f   Message File"
               "\n       -k   Private key handle\n       -m   Signature Mechanism" +
                   mechanisms("             ") +
                   "\n       -out file name to write the signature"
                   "\n       -slen Salt length for the PSS signature schemes (Optional)"),
         0x40000089},
        {{"verify", "-h"},
         frame("\nVerifies signature on the given data with give Public Key",
               "\nSyntax: verify -h -f <msg file> -s <signature file> -k <key handle> -m "
               "<verify mechanism>",
               "\nWhere: -h  displays this information\n       -f  Message File"
               "\n       -s  Signature File\n       -k  Public key handle"
               "\n       -m  Verification Mechanism" +
                   mechanisms("            ") +
                   "\n       -slen Salt length for the PSS signature schemes (Optional)"),
         0x40000089},
    };
    for (Case &c : cases) {
        // The handlers get their arguments as main would, with the program name at index 0 and the
        // command at index 1.
        std::vector<std::string> words = {"Zym3Util"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // The pointers lead into the strings of `words`, so they are taken only after the last
        // insert; growing the vector later could move the strings and leave the pointers dangling.
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        // Chosen by the command's name. A row for another command needs a line here as well, or
        // the pointer stays null and the call below crashes.
        keyutil::CommandHandler handler = nullptr;
        if (c.words[0] == "getToken") handler = &keyutil::getToken;
        if (c.words[0] == "approveToken") handler = &keyutil::approveToken;
        if (c.words[0] == "listTokens") handler = &keyutil::listTokens;
        if (c.words[0] == "delToken") handler = &keyutil::delToken;
        if (c.words[0] == "sign") handler = &keyutil::sign;
        if (c.words[0] == "verify") handler = &keyutil::verify;
        testing::internal::CaptureStdout();
        EXPECT_EQ(handler(static_cast<int>(argv.size()), argv.data()), c.status) << c.words[0];
        // Compares the whole output, so even one newline too many at either end fails the row.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.words[0];
    }
}

// The four wait lines of the key pair commands, the first and last named.
std::vector<Piece> wait_lines() {
    // Only the line on the -timeout option is written out; the gaps around it list -min_srv before
    // it and "synced" and -timeout after it. No closing newline is included, because the symmetric
    // key help ends after these lines and the key pair help goes on with its curve list.
    return {gap({"-min_srv"}),
            text("\n                 (till the time specified by -timeout option)"),
            gap({"synced", "-timeout"})};
}

// These rows put other options beside -h and check that the help is still printed. deriveSymKey
// gets only -c 8, without the -k, -t, -s and -dl of its syntax line, and has to return 0x4000021c;
// the two atomic commands get the options their syntax lines show without square brackets and have
// to return 0.
TEST(CryptoHelp, DeriveAndAtomicBlocks) {
    struct Case {
        std::vector<std::string> words;
        // Kept in the row itself, so this test needs no lookup by command name.
        keyutil::CommandHandler handler;
        std::vector<Piece> expected;
        uint32_t status;
    };
    // Filled row by row because two of the expected lists are put together in steps, with
    // wait_lines() joined in.
    std::vector<Case> cases;
    // The first text runs through the -dl option, the gap stands for the options from -pl to
    // -dkmc/dkmw, and the second text picks up again at -sess. The std::string around kMValueHelp
    // lets + join it to the literals on both sides, and the last literal carries the newline that
    // closes the block.
    cases.push_back(
        {{"deriveSymKey", "-h", "-c", "8"},
         &keyutil::deriveSymKey,
         {text("\n\nDescription\n===========\nDerive a Symmetric  key\n"
               "\nSyntax: deriveSymKey -h -k <base key handle> -t <derived key type> -s <derived "
               "key size> -dl <derived key label>\n\t\t[[-pl <label> -pctx <context>] | "
               "[-encinfo <fixed input data>]] [-c <SP800_108_counterwidth>]\n\t\t[-co <counter "
               "offset>] [-dkmc/dkmw <DKM_lengthwidth>] [ -parkable ] [ -splittable] "
               "[-sess]\n\t\t[-attest] [-ex <derive key extractable type>] [-m <base derivation "
               "mechanism>] [-hash_type <hash_type>]\n\t\t[-id <key ID>] [-u <user-ids>] "
               "[-m_value <1..8>] [-hex] [-pk <PEM public key file>]\n\t\t[-manage_key_mvalue "
               "<0..8>] [-use_key_mvalue <1..8>] [-mackey <MAC key>]\n"
               "\nWhere: -h         displays this information"
               "\n       -k         base key handle"
               "\n       -t         specifies the key type"
               "\n                  (16 = GENERIC_SECRET, 21 = DES3, 31 = AES, 19 = DES)"
               "\n       -s         specifies the key size in bytes"
               "\n                  for AES: 16, 24, 32  3DES: 24 DES:8, GENERIC_SECRET: <= 800"
               "\n       -dl        specifies the Derive key Label"
               "\n                  If label contains spaces it should be written in between \" "
               "characters."),
          gap({"-pl", "-pctx", "-encinfo", "-c", "8, 16, 24, 32", "-co", "-dkmc/dkmw",
               "8, 16, 32,64"}),
          text("\n       -sess      specifies key as session key(Optional)"
               "\n       -id        specifies key ID"
               "\n       -attest    does the attestation check for the recieved firmware response "
               "(Optional)"
               "\n       -ex        set the key as extractable (1) or non-extractable (0) "
               "(Optional, valid if base key is non-extractable else this option will be ignored)"
               "\n       -u         specifies the list of users to share with (separated by ,) "
               "(Optional)"
               "\n       -parkable  set the key as parkable (Optional, valid only for token keys)"
               "\n       -splittable set the key as splittable (Optional)" +
               std::string(kMValueHelp) +
               "\n       -m         specifies base derivation mechanism (Optional)"
               "\n\t\t1  = HMAC (default), \n\t\t2  = CMAC, \n\t\t3  = HKDF, \n\t\t8  = ECDH, "
               "\n\t\t9  = ECDH + HMAC, \n\t\t11 = ECDH + HKDF, \n\t\t12 = ECDH + "
               "ANSI_X9_63\n\t\t13 = ECDH + TWOSTEP_HMAC\n\t\t14 = ECDH + TWOSTEP_CMAC"
               "\n       -hash_type to specify the hash type (Optional)\n                  valid "
               "for (ECDH+)HMAC, (ECDH+)HKDF, (ECDH+)TWOSTEP_HMAC and ECDH+ANSI_X9_63"
               "\n\t\t0 = SHA_1(Default), \n\t\t1 = SHA224, \n\t\t2 = SHA256, \n\t\t3 = SHA384, "
               "\n\t\t4 = SHA512"
               "\n       -hex       specifies label and context provided in hex format"
               "\n       -pk        specifies PEM encoded public key file (valid only for ECDH "
               "variant mechanisms)"
               "\n       -mackey    specifies MAC key used in Extract step of ECDH+TWOSTEP_HMAC "
               "and ECDH+TWOSTEP_CMAC in hex\n")},
         0x4000021cu});
    // Spelled out up to the M-value help; the wait options are appended below. They come last in
    // the option list although the syntax lines name -min_srv and -timeout before -m_value, so the
    // pieces follow the option list.
    std::vector<Piece> sym = {text(
        "\n\nDescription\n===========\nGenerate a Atomic Symmetric key and wrap.\n"
        "\nSyntax: atomicGenAndWrapSymKey -h -l <label > -t <key type> -s <key size> \n\t-in "
        "<wrapping key> -out <wrapped key> [-ht] [-sess] [-id <key ID>] \n\t[-attest] [-attr_file "
        "<attribute file>] [-parkable] [-u <user-ids>] "
        "\n\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>] "
        "\n\t[-m_value <1..8>] [-manage_key_mvalue <1..8>] [-use_key_mvalue <1..8>]\n"
        "\nWhere: -h    displays this information"
        "\n       -l    specifies the Key Label"
        "\n       -t    specifies the key type"
        "\n             (16 = GENERIC_SECRET, 21 = DES3, 31 = AES)"
        "\n       -s    specifies the key size in bytes"
        "\n             for AES: 16, 24, 32  3DES: 24, GENERIC_SECRET: <= 800"
        "\n       -in   specifies full path of the public wrapping key in DER format"
        "\n       -out  specifies full path of the output wrapped key"
        "\n       -ht   specifies the hash type (Optional)"
        "\n             2 = SHA1 (Default) , \n             3 = SHA256, \n             4 = "
        "SHA384, \n             5 = SHA512, \n             6 = SHA224"
        "\n       -sess        specifies key as session key"
        "\n       -id          specifies key ID"
        "\n       -attest      does the attestation check for the recieved firmware response"
        "\n       -attr_file   retrieves attributes to file(Optional)"
        "\n       -parkable    set the key as parkable (optional, valid only for token keys)"
        "\n       -u           specifies the list of users to share with (separated by "
        ",)(optional)" +
        std::string(kMValueHelp))};
    for (const Piece &p : wait_lines()) sym.push_back(p);
    // The newline that closes the block. frame() would add it, but it joins whole strings and
    // cannot hold gaps.
    sym.push_back(text("\n"));
    // Type 31 is AES and 16 one of its sizes in the help's own lists, so -h stands among values
    // the command documents. The test creates no w.der, and the row still expects 0.
    cases.push_back({{"atomicGenAndWrapSymKey", "-h", "-l", "a", "-t", "31", "-s", "16", "-in",
                      "w.der", "-out", "w.out"},
                     &keyutil::atomicGenAndWrapSymKey,
                     sym,
                     0});
    // The line break before ", or curve id" and the extra one after the -attest line belong to the
    // expected output, so these literals cannot be reflowed freely.
    std::vector<Piece> pair = {text(
        "\n\nDescription\n===========\nGenerate Asymmetric key pair specifying modulus length "
        "and/or public exponent\n, or curve id, key label., etc and wrap its private key with the "
        "provided wrapping key\n"
        "\nSyntax: atomicGenAndWrapASymKey -h -t <key type>\n\t\t {-m <modulus length> -e <public "
        "exponent>|-m <modulus length>|-i <ECC curve id>}\n\t\t -l <label> -in <wrapping key> "
        "-out <wrapped key> [-ht] [-sess]\n\t\t [-id <key ID>] [-attest] [-attr_file <Pub key "
        "attr file> <priv key attr file>]\n\t\t [-parkable] [-u <user-ids>] [-m_value <1..8>] "
        "[-manage_key_mvalue <1..8>]\n\t\t [-use_key_mvalue <1..8>][-min_srv <minimum number of "
        "servers>]\n\t\t [-timeout <number of seconds>]\n"
        "\nWhere: -h        displays this information"
        "\n       -t        specifies the key type, 1-RSA, 2-DSA, 3-ECC"
        "\n       -m        specifies the modulus length: eg. 2048, for RSA and DSA key types"
        "\n       -e        specifies the public exponent: any odd number\n                 "
        "typically >= 65537 to <= 2^31-1, for RSA only"
        "\n       -i        specifies the ECC curve id"
        "\n       -l        specifies the key label"
        "\n       -in       specifies full path of the public wrapping key in DER format"
        "\n       -out      specifies full path of the output wrapped key"
        "\n       -ht       specifies the hash type (Optional)"
        "\n                 2 = SHA1 (Default) , \n                 3 = SHA256, \n                 "
        "4 = SHA384, \n                 5 = SHA512, \n                 6 = SHA224"
        "\n       -sess         specifies key as session key"
        "\n       -id           specifies key ID"
        "\n       -attest       does the attestation check for the recieved firmware response\n"
        "\n       -attr_file    retrieves attributes to files(Optional)"
        "\n       -parkable     set the key as parkable (optional, valid only for token keys)"
        "\n       -u            specifies the list of user-ids to share with (separated by "
        ",)(optional)" +
        std::string(kMValueHelp))};
    // The same wait lines as in the symmetric help, again straight after the M-value text.
    for (const Piece &p : wait_lines()) pair.push_back(p);
    // Takes the place of the lone closing newline of the symmetric row: the first newline ends the
    // wait lines, the second leaves an empty line before the curve heading.
    pair.push_back(text("\n\nThe following are the HSM supported ECC Curves\n"));
    // Lists a single curve name, so the row does not spell out the other curves or their order.
    pair.push_back(gap({"NID_secp192k1"}));
    // Key type 3 is ECC, for which the syntax line offers -i in place of -m and -e.
    cases.push_back({{"atomicGenAndWrapASymKey", "-h", "-t", "3", "-i", "2", "-l", "a", "-in",
                      "w.der", "-out", "w.out"},
                     &keyutil::atomicGenAndWrapASymKey,
                     pair,
                     0});
    for (Case &c : cases) {
        std::vector<std::string> words = {"Zym3Util"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.handler(static_cast<int>(argv.size()), argv.data()), c.status) << c.words[0];
        // Reading the capture also ends it, so the text is kept: it is needed for the match and
        // again for the failure message.
        const std::string out = testing::internal::GetCapturedStdout();
        // A mismatch prints the command and its whole output, to be compared with the pieces by
        // eye.
        EXPECT_TRUE(matches(out, c.expected)) << c.words[0] << "\n" << out;
    }
}

}  // namespace
}  // namespace keytest

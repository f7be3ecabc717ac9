// Help block texts of the quorum token, sign and verify commands, line by
// line as they are printed. A few lines are filled in once at start-up
// (service names, the mechanism list).
#include "crypto_help_texts.h"

#include "derive_args.h"

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "zym2_status.h"

namespace keyutil {

// The index is stored in each row because it is not the array position: 0 to 9 run on, then the
// list jumps to 15, so position 10 holds ECDSA_SHA1 with index 15. The sign and verify help both
// list these rows in this order. The bound is written out, so a surplus row does not compile,
// while a removed one would leave a zeroed row at the end that still gets printed.
const SignMechanismName kSignMechanismNames[15] = {
    {0, "SHA1_RSA_PKCS"},       {1, "SHA256_RSA_PKCS"},     {2, "SHA384_RSA_PKCS"},
    {3, "SHA512_RSA_PKCS"},     {4, "SHA224_RSA_PKCS"},     {5, "SHA1_RSA_PKCS_PSS"},
    {6, "SHA256_RSA_PKCS_PSS"}, {7, "SHA384_RSA_PKCS_PSS"}, {8, "SHA512_RSA_PKCS_PSS"},
    {9, "SHA224_RSA_PKCS_PSS"}, {15, "ECDSA_SHA1"},         {16, "ECDSA_SHA224"},
    {17, "ECDSA_SHA256"},       {18, "ECDSA_SHA384"},       {19, "ECDSA_SHA512"},
};

namespace {

// Takes the line counts from the array types, so adding or removing a line needs no change
// elsewhere. The result holds only pointers to the arrays, which therefore have to last as long as
// the help text does. The sign and verify texts cannot use it because their option lines are in
// vectors, whose size is not part of the type.
template <size_t S, size_t O>
constexpr HelpText help(const char *description, const char *const (&syntax)[S],
                        const char *const (&options)[O]) {
    return {description, syntax, S, options, O};
}

// Lines made once from a format; kept for the program's life.
const char *line(const std::string &text) {
    // Created on the first call, so it is ready whenever a start-up initialiser needs it, and not
    // deleted, so the returned pointers stay valid until the program ends. A vector would not do
    // here: when it grows it moves its strings, and the characters of a short string can lie
    // inside the moved object. There is no lock, which suffices because the calls come from the
    // initialisation of this file's constants.
    static std::deque<std::string> *kept = new std::deque<std::string>;  // never moves its items
    kept->push_back(text);
    return kept->back().c_str();
}

// Service 5 with a name X gives "5 - X" on a new line behind two tabs. This runs before main, so
// get_service_name_by_id must work at that stage and return a string that %s can print. A name too
// long for the buffer is cut short by snprintf, not written past its end.
std::string service_line(uint32_t id) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "\n\t\t%d - %s", static_cast<int>(id),
                  get_service_name_by_id(id));
    return buf;
}

constexpr const char *kGetTokenSyntax[] = {
    "\nSyntax: getToken -n <ServiceNo> -k <Key> -u <user_name> -f <token_file_to_store> [-F "
    "flags]"};
// Declared const, not constexpr, because the two service lines are built at start-up. Until that
// has happened the array does not hold its final lines, so start-up code in other places must not
// print this help.
const char *const kGetTokenOptionHelp[] = {
    "\nWhere: -h  displays this information   ",
    "\n       -n  Service Number",
    line(service_line(5)),
    line(service_line(6)),
    "\n       -k  Key to be approved",
    "\n       -u  user name",
    "\n       -f  File name to write the token",
    "\n       -F  flags",
    "\n           4 - Clean and create token if there are no free tokens",
    "\n           and existing tokens are timedout",
};
constexpr const char *kApproveTokenSyntax[] = {
    "\nSyntax: approveToken -h -af <approval-template-file> "};
constexpr const char *kApproveTokenOptionHelp[] = {
    "\nWhere: -h   displays this information   ",
    "\n       -af  approval blob file",
};
constexpr const char *kListTokensSyntax[] = {"\nSyntax: listTokens"};
constexpr const char *kListTokensOptionHelp[] = {"\nWhere: -h   displays this information   "};
constexpr const char *kDelTokenSyntax[] = {
    "\nSyntax: delToken -tf <token file> || -f <delete flags> || -k <Key Handle>"};
constexpr const char *kDelTokenOptionHelp[] = {
    "\nWhere: -h   displays this information   ",
    "\n       -tf  token to be deleted",
    "\n       -f   Delete Flags ",
    "\n            - 4 for all tokens of user",
    "\n       -k   delete all tokens of the user for the key",
};

// The name is padded to 20 columns so that the numbers line up. The longest names, such as
// SHA256_RSA_PKCS_PSS, have 19 characters and keep one space before the dash; ECDSA_SHA1 gets ten.
// A longer name would push its number out of the column. With the indents used here a line stays
// below 40 characters, well inside the buffer.
std::string mechanism_line(const char *indent, const SignMechanismName &m) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "\n%s%-20s- %d", indent, m.name, m.index);
    return buf;
}

// The option lines of sign or verify: head, the mechanism list, tail.
template <size_t H, size_t T>
std::vector<const char *> *mechanism_options(const char *const (&head)[H], const char *indent,
                                             const char *const (&tail)[T]) {
    // The vector is handed to the caller and kept for the program's life, since the help texts
    // point straight into its storage. Sign gets 4 head lines, 15 mechanisms and 2 tail lines,
    // verify 5, 15 and 1, so both come to 21 entries.
    auto *v = new std::vector<const char *>(head, head + H);
    // mechanism_line returns a temporary string; passing it through line() keeps a copy, without
    // which the stored pointer would dangle at the end of the statement.
    for (const SignMechanismName &m : kSignMechanismNames)
        v->push_back(line(mechanism_line(indent, m)));
    v->insert(v->end(), tail, tail + T);
    return v;
}

// Two entries, matching the count of 2 written by hand in kSignHelp. The second starts with tabs
// and no line break, so it is printed on the same line as the end of the first.
constexpr const char *kSignSyntax[] = {
    "\nSyntax: sign -h -f <msg file> -k <key handle> -m <signature mechanism> -out <signature "
    "file>",
    "\t\t\t[-slen <salt length>]"};
// The -m line has to stay last, because the mechanism list is printed directly after the head.
constexpr const char *kSignHead[] = {
    "\nWhere: -h   displays this information",
    "\n       -f   Message File",
    "\n       -k   Private key handle",
    "\n       -m   Signature Mechanism",
};
constexpr const char *kSignTail[] = {
    "\n       -out file name to write the signature",
    "\n       -slen Salt length for the PSS signature schemes (Optional)",
};
// Adjacent literals without a comma form one entry, which is why kVerifyHelp gives a syntax count
// of 1.
constexpr const char *kVerifySyntax[] = {
    "\nSyntax: verify -h -f <msg file> -s <signature file> -k <key handle> -m <verify "
    "mechanism>"};
// The descriptions start one column further left than in the sign help, hence the shorter indent
// that verify_options passes for the mechanism list.
constexpr const char *kVerifyHead[] = {
    "\nWhere: -h  displays this information",
    "\n       -f  Message File",
    "\n       -s  Signature File",
    "\n       -k  Public key handle",
    "\n       -m  Verification Mechanism",
};
constexpr const char *kVerifyTail[] = {
    "\n       -slen Salt length for the PSS signature schemes (Optional)",
};

// Built on the first call and shared afterwards. kSignHelp calls this twice, for the pointer and
// for the size, and both must come from the same vector. Nothing may be added to it later, as
// growth could move the storage that kSignHelp points to.
const std::vector<const char *> &sign_options() {
    static const std::vector<const char *> *v =
        mechanism_options(kSignHead, "             ", kSignTail);
    return *v;
}
// The same scheme as sign_options, with its own vector because the head, indent and tail differ.
const std::vector<const char *> &verify_options() {
    static const std::vector<const char *> *v =
        mechanism_options(kVerifyHead, "            ", kVerifyTail);
    return *v;
}

constexpr const char *kDeriveSyntax[] = {
    "\nSyntax: deriveSymKey -h -k <base key handle> -t <derived key type> -s <derived key size> "
    "-dl <derived key label>\n\t\t[[-pl <label> -pctx <context>] | [-encinfo <fixed input "
    "data>]] [-c <SP800_108_counterwidth>]\n\t\t[-co <counter offset>] [-dkmc/dkmw "
    "<DKM_lengthwidth>] [ -parkable ] [ -splittable] [-sess]\n\t\t[-attest] [-ex <derive key "
    "extractable type>] [-m <base derivation mechanism>] [-hash_type <hash_type>]\n\t\t[-id "
    "<key ID>] [-u <user-ids>] [-m_value <1..8>] [-hex] [-pk <PEM public key file>]\n\t\t["
    "-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>] [-mackey <MAC key>]"};
// Entries are printed one after another with nothing in between, so each brings its own leading
// line break, and one entry may cover several lines, as the mechanism list does. The hash numbers
// belong to this command alone: 2 is SHA256 under -hash_type here, but SHA1 under -ht in the two
// atomic commands.
constexpr const char *kDeriveOptionHelp[] = {
    "\nWhere: -h         displays this information",
    "\n       -k         base key handle",
    "\n       -t         specifies the key type",
    "\n                  (16 = GENERIC_SECRET, 21 = DES3, 31 = AES, 19 = DES)",
    "\n       -s         specifies the key size in bytes",
    "\n                  for AES: 16, 24, 32  3DES: 24 DES:8, GENERIC_SECRET: <= 800",
    "\n       -dl        specifies the Derive key Label",
    "\n                  If label contains spaces it should be written in between \" characters.",
    "\n       -pl        specifies the PRF label (salt for HKDF, shared info for ANSI_X9_63)",
    "\n       -pctx      specifies the PRF context (info for HKDF)",
    "\n       -encinfo   specifies the fixed input data in hex",
    "\n       -c         specifies the SP800-108 counter width in bits: 8, 16, 24, 32",
    "\n       -co        specifies the counter offset",
    "\n       -dkmc/dkmw specifies the DKM length width in bits: 8, 16, 32,64",
    "\n       -sess      specifies key as session key(Optional)",
    "\n       -id        specifies key ID",
    "\n       -attest    does the attestation check for the recieved firmware response (Optional)",
    "\n       -ex        set the key as extractable (1) or non-extractable (0) (Optional, valid if "
    "base key is non-extractable else this option will be ignored)",
    "\n       -u         specifies the list of users to share with (separated by ,) (Optional)",
    "\n       -parkable  set the key as parkable (Optional, valid only for token keys)",
    "\n       -splittable set the key as splittable (Optional)",
    "\n       -m_value \n \t \t specifies the number of users to approve for MANAGE_KEY/USE_KEY "
    "service",
    "\n       -manage_key_mvalue \n \t \t specifies the number of users to approve for "
    "MANAGE_KEY service",
    "\n       -use_key_mvalue \n \t \t specifies the number of users to approve for USE_KEY "
    "service",
    "\n       -m         specifies base derivation mechanism (Optional)",
    "\n\t\t1  = HMAC (default), \n\t\t2  = CMAC, \n\t\t3  = HKDF, \n\t\t8  = ECDH, \n\t\t9  = "
    "ECDH + HMAC, \n\t\t11 = ECDH + HKDF, \n\t\t12 = ECDH + ANSI_X9_63\n\t\t13 = ECDH + "
    "TWOSTEP_HMAC\n\t\t14 = ECDH + TWOSTEP_CMAC",
    "\n       -hash_type to specify the hash type (Optional)\n                  valid for "
    "(ECDH+)HMAC, (ECDH+)HKDF, (ECDH+)TWOSTEP_HMAC and ECDH+ANSI_X9_63",
    "\n\t\t0 = SHA_1(Default), \n\t\t1 = SHA224, \n\t\t2 = SHA256, \n\t\t3 = SHA384, \n\t\t4 = "
    "SHA512",
    "\n       -hex       specifies label and context provided in hex format",
    "\n       -pk        specifies PEM encoded public key file (valid only for ECDH variant "
    "mechanisms)",
    "\n       -mackey    specifies MAC key used in Extract step of ECDH+TWOSTEP_HMAC and "
    "ECDH+TWOSTEP_CMAC in hex",
};

// A macro because it stands for three separate array entries in the middle of an initialiser,
// which a constant could not supply. It has no comma at its end, so the place that uses it must
// add one. Both atomic help texts share it, and a change here shows in both.
#define AW_ATOMIC_MVALUE_LINES                                                                    \
    "\n       -m_value \n \t \t specifies the number of users to approve for MANAGE_KEY/USE_KEY " \
    "service",                                                                                    \
        "\n       -manage_key_mvalue \n \t \t specifies the number of users to approve for "      \
        "MANAGE_KEY service",                                                                     \
        "\n       -use_key_mvalue \n \t \t specifies the number of users to approve for "         \
        "USE_KEY service"
// Four entries, again without a closing comma. The two middle ones continue the -min_srv
// description and are indented to match it, so they must stay directly behind the first.
#define AW_ATOMIC_WAIT_LINES                                                                    \
    "\n       -min_srv  specifies the number of servers the token key should atleast be "       \
    "generated on or poll till it gets generated",                                              \
        "\n                 (till the time specified by -timeout option)",                      \
        "\n                 if the key fails to get synced on required number of servers, the " \
        "key will be deleted",                                                                  \
        "\n       -timeout  specifies the number of seconds to wait for the key to get synced " \
        "when min_srv option is used."

// Three entries, each with its own line break at the start; help() counts them, so the split can
// change freely.
constexpr const char *kAtomicSymSyntax[] = {
    "\nSyntax: atomicGenAndWrapSymKey -h -l <label > -t <key type> -s <key size> \n\t-in "
    "<wrapping key> -out <wrapped key> [-ht] [-sess] [-id <key ID>] \n\t[-attest] [-attr_file "
    "<attribute file>] [-parkable] [-u <user-ids>] ",
    "\n\t[-min_srv <minimum number of servers>] [-timeout <number of seconds>] ",
    "\n\t[-m_value <1..8>] [-manage_key_mvalue <1..8>] [-use_key_mvalue <1..8>]"};
// The key types are those of the derive help without 19 = DES. The last entry is a bare line
// break, which adds an empty line before the one that print_help_block prints at the end.
constexpr const char *kAtomicSymOptionHelp[] = {
    "\nWhere: -h    displays this information",
    "\n       -l    specifies the Key Label",
    "\n       -t    specifies the key type",
    "\n             (16 = GENERIC_SECRET, 21 = DES3, 31 = AES)",
    "\n       -s    specifies the key size in bytes",
    "\n             for AES: 16, 24, 32  3DES: 24, GENERIC_SECRET: <= 800",
    "\n       -in   specifies full path of the public wrapping key in DER format",
    "\n       -out  specifies full path of the output wrapped key",
    "\n       -ht   specifies the hash type (Optional)",
    "\n             2 = SHA1 (Default) , \n             3 = SHA256, \n             4 = SHA384, "
    "\n             5 = SHA512, \n             6 = SHA224",
    "\n       -sess        specifies key as session key",
    "\n       -id          specifies key ID",
    "\n       -attest      does the attestation check for the recieved firmware response",
    "\n       -attr_file   retrieves attributes to file(Optional)",
    "\n       -parkable    set the key as parkable (optional, valid only for token keys)",
    "\n       -u           specifies the list of users to share with (separated by ,)(optional)",
    AW_ATOMIC_MVALUE_LINES,
    AW_ATOMIC_WAIT_LINES,
    "\n",
};
// A single entry whose line breaks are inside the text. The braces show the alternatives by key
// type: modulus and exponent for RSA, modulus alone for DSA, curve id for ECC.
constexpr const char *kAtomicPairSyntax[] = {
    "\nSyntax: atomicGenAndWrapASymKey -h -t <key type>\n\t\t {-m <modulus length> -e <public "
    "exponent>|-m <modulus length>|-i <ECC curve id>}\n\t\t -l <label> -in <wrapping key> -out "
    "<wrapped key> [-ht] [-sess]\n\t\t [-id <key ID>] [-attest] [-attr_file <Pub key attr file> "
    "<priv key attr file>]\n\t\t [-parkable] [-u <user-ids>] [-m_value <1..8>] "
    "[-manage_key_mvalue <1..8>]\n\t\t [-use_key_mvalue <1..8>][-min_srv <minimum number of "
    "servers>]\n\t\t [-timeout <number of seconds>]"};
// Key types are numbered 1 to 3 here, unlike the 16, 21 and 31 of the symmetric command. The
// -attest line ends in a line break of its own, so an empty line follows it.
constexpr const char *kAtomicPairOptionHelp[] = {
    "\nWhere: -h        displays this information",
    "\n       -t        specifies the key type, 1-RSA, 2-DSA, 3-ECC",
    "\n       -m        specifies the modulus length: eg. 2048, for RSA and DSA key types",
    "\n       -e        specifies the public exponent: any odd number\n                 typically "
    ">= 65537 to <= 2^31-1, for RSA only",
    "\n       -i        specifies the ECC curve id",
    "\n       -l        specifies the key label",
    "\n       -in       specifies full path of the public wrapping key in DER format",
    "\n       -out      specifies full path of the output wrapped key",
    "\n       -ht       specifies the hash type (Optional)",
    "\n                 2 = SHA1 (Default) , \n                 3 = SHA256, \n                 4 = "
    "SHA384, \n                 5 = SHA512, \n                 6 = SHA224",
    "\n       -sess         specifies key as session key",
    "\n       -id           specifies key ID",
    "\n       -attest       does the attestation check for the recieved firmware response\n",
    "\n       -attr_file    retrieves attributes to files(Optional)",
    "\n       -parkable     set the key as parkable (optional, valid only for token keys)",
    "\n       -u            specifies the list of user-ids to share with (separated by "
    ",)(optional)",
    AW_ATOMIC_MVALUE_LINES,
    AW_ATOMIC_WAIT_LINES,
};
#undef AW_ATOMIC_MVALUE_LINES
#undef AW_ATOMIC_WAIT_LINES

}  // namespace

const HelpText kAtomicSymHelp =
    help("\nGenerate a Atomic Symmetric key and wrap.", kAtomicSymSyntax, kAtomicSymOptionHelp);
const HelpText kAtomicPairHelp = help(
    "\nGenerate Asymmetric key pair specifying modulus length and/or public exponent\n, or curve "
    "id, key label., etc and wrap its private key with the provided wrapping key",
    kAtomicPairSyntax, kAtomicPairOptionHelp);
const HelpText kDeriveSymKeyHelp =
    help("\nDerive a Symmetric  key", kDeriveSyntax, kDeriveOptionHelp);
// Holds a pointer to the option array, so it shows the service lines once they have been filled
// in, whichever of the two is initialised first.
const HelpText kGetTokenHelp = help("\nInitiates an MxN auth service and returns a token",
                                    kGetTokenSyntax, kGetTokenOptionHelp);
const HelpText kApproveTokenHelp = help("\nApproves an MxN protected service identified by Token",
                                        kApproveTokenSyntax, kApproveTokenOptionHelp);
const HelpText kListTokensHelp =
    help("\nGets all approved tokens", kListTokensSyntax, kListTokensOptionHelp);
const HelpText kDelTokenHelp =
    help("\ndelete one or more  mofn token", kDelTokenSyntax, kDelTokenOptionHelp);
// Filled at start-up, since sign_options has to run first; reading it from another start-up
// initialiser could find it still empty. The syntax count is written by hand and must follow
// kSignSyntax.
const HelpText kSignHelp = {"\nGenerates signature on the given data with given Private Key",
                            kSignSyntax, 2, sign_options().data(), sign_options().size()};
const HelpText kVerifyHelp = {"\nVerifies signature on the given data with give Public Key",
                              kVerifySyntax, 1, verify_options().data(), verify_options().size()};

}  // namespace keyutil

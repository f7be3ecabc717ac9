// Help block texts of wrapKey and unWrapKey, line by line as they are
// printed; the ECB and ECDH pieces both share.
#include "transfer_help_texts.h"

namespace keyutil {

namespace {

// Adjacent literals join into a single string, so this macro fills one array element and the place
// of use adds the comma. The numbers must agree with check_shared_wrap_options, which accepts 2 to
// 6, and with wrapKey, which falls back to 2 when -t is absent for RSA_AES and RSA_OAEP.
#define HASH_LIST_LINE                                                                          \
    "\n\t\t\t2 = SHA1 (Default) , \n\t\t\t3 = SHA256, \n\t\t\t4 = SHA384, \n\t\t\t5 = SHA512, " \
    "\n\t\t\t6 = SHA224\n"

// Expands to seven array elements without a trailing comma, so each place of use writes its own.
// Literals with no comma between them, such as the two around "24 Bytes", form one element. The
// backslashes make this one logical line, so a // comment inside it would swallow the rest. The
// numbers mirror the parsers: pad types 0 to 2, -aes 1 to 3 and -kdf 1 to 11. For example, -aes 2
// becomes 8 + 8 * 2 = 24 bytes in make_wrap_params, as the text promises.
#define SHARED_WRAP_HELP_LINES                                                                   \
    "\n        -pad_type  specifies type of padding for AES_ECB mech (default is ECB_NO_PAD)",   \
        "\n\t\t0 = NO_PAD (Default) , \n\t\t1 = PKCS5_PAD , \n\t\t2 = ZERO_PAD\n",               \
        "\n        -aes to specify the AES Key size to be used  , \n\t\t1 = 16 Bytes \n\t\t2 = " \
        "24 "                                                                                    \
        "Bytes \n\t\t3 = 32 Bytes ",                                                             \
        "\n       -pl  specifies the prf label (optional argument with HKDF and ANSI KDFs. Not " \
        "applicable for NULL KDF)",                                                              \
        "\n       -s  specifies the salt value (optional argument for HKDF Derive Mech) : eg. "  \
        "name",                                                                                  \
        "\n       -kdf  specifies the key derive mechanism",                                     \
        "\n\t        NULL                - 1 \n\t        ANSI_X9_63 SHA1     - 2 \n\t        "   \
        "ANSI_X9_63 SHA224   - 3 \n\t        ANSI_X9_63 SHA256   - 4 \n\t        ANSI_X9_63 "    \
        "SHA384   - 5 \n\t        ANSI_X9_63 SHA512   - 6 \n\t        HKDF SHA1           - 7 "  \
        "\n\t        HKDF SHA224         - 8 \n\t        HKDF SHA256         - 9 \n\t        "   \
        "HKDF "                                                                                  \
        "SHA384         - 10 \n\t        HKDF SHA512         - 11 \n"

// One element built from joined literals. Inside the parentheses a comma would act as the comma
// operator and keep just the last literal, dropping the rest of the text, so breaks in the output
// must come from \n. -k, -w and -out stand without brackets because wrapKey refuses to run when
// one of them is missing.
constexpr const char *kWrapKeySyntax[] = {
    ("\nSyntax: wrapKey -h -k <key to be wrapped> \n\t\t -w <wrapping key handle> -out <wrapped "
     "key file> \n\t\t [-m <wrapping mechanism>] [-t <hash type >]\n\t\t [-aad <additional "
     "authenticated data filename>] \n\t\t [-noheader] [-i <wrapping IV>]  [-iv_file <IV "
     "file>]\n\t\t [-tag_size <num_tag_bytes>] [-pad_type <pad type>]\n\t\t -aes <AES Key "
     "size>\n\t\t [-kdf <key derive mechanism>]\n\t\t [-pl <prf label>] [-s <salt value>]"),
};
// The mechanism numbers are what store_index hands to wrap_mech, so a change in that table has to
// be repeated here by hand. The -noheader remarks restate the rules of wrap_bare_form_refused. The
// size limits follow from the RSA paddings: with a 2048-bit key, Modlen is 256, so RSA_OAEP with
// SHA1 (20 bytes) allows 256 - 40 - 2 = 214 bytes, with SHA256 (32 bytes) 190, and RSA_PKCS allows
// 256 - 11 = 245. The closing note explains Modlen and Hashlen and has to stay after the shared
// lines, which end with the KDF table.
constexpr const char *kWrapKeyOptionHelp[] = {
    "\nWhere: -h         displays this information",
    "\n       -k         handle of the key to be wrapped",
    "\n       -w         specifies the wrapping key handle (KEK handle - 4)",
    "\n       -m         specifies the wrapping mechanism (Optional)",
    ("\n\t\t\tAES_CBC_PAD            - 0 (This mechanism is Valid only in Non-FIPS mode.IV must "
     "be provided when -noheader is set.) "),
    ("\n\t\t\tAES_CBC                - 1 (This mechanism is Valid only in Non-FIPS mode.IV must "
     "be provided when -noheader is set."),
    "\n\t\t\t                            Key data size should be multiple of 16 bytes)",
    "\n\t\t\tORVANE_AES_KEY_WRAP  - 4",
    "\n\t\t\tNIST_AES_WRAP_NO_PAD   - 5 (key data size should be multiple of 8 bytes)",
    "\n\t\t\tNIST_AES_WRAP_PAD      - 6 ",
    "\n\t\t\tRSA_AES                - 7",
    "\n\t\t\tRSA_OAEP               - 8 (key data size should be <= (Modlen-2*Hashlen-2) bytes)",
    "\n\t\t\tNIST_TDEA_WRAP         - 9 (key data size should be multiple of 4 bytes)",
    "\n\t\t\tAES_GCM                - 10",
    "\n\t\t\tORVANE_AES_GCM       - 11",
    "\n\t\t\tRSA_PKCS               - 12 (key data size should be <= (Modlen-11) bytes)",
    ("\n\t\t\tAES_ECB                - 13 (This mechanism is Valid only in Non-FIPS mode and can "
     "be used for wrapping symmetric keys only."),
    ("\n\t\t\t                             Pad_type can be passed (default is NO_PAD).For "
     "NO_PAD, key data should be multiple of 16 bytes)"),
    "\n\t\t\tECDH_AES_WRAP_PAD      - 14",
    "\n\tNote: Default mech is NIST_AES_WRAP_PAD\n",
    "\n        -t         to specify the hash type (Optional and valid for RSA_AES, RSA_OAEP)",
    HASH_LIST_LINE,
    "\n        -out       specifies the file to write the wrapped key data",
    ("\n        -aad       specifies the filename containing AAD, (Optional and valid only for "
     "AES_GCM/ORVANE_AES_GCM mechanism) "),
    "\n        -noheader  this option is used to dump only wrapped key blob without template",
    ("\n        -i         specifies the IV(hex value), (Optional and valid with -noheader for "
     "ORVANE_AES_KEY_WRAP, NIST_AES_WRAP_NO_PAD, NIST_TDEA_WRAP, AES_CBC, AES_CBC_PAD)"),
    ("\n        -iv_file   specifies the file to write the IV obtained in response (valid and "
     "required for AES_GCM with -noheader)"),
    ("\n        -tag_size  specifies size of tag (8 or 12 or 16(default)) to be saved along with "
     "wrapped blob, (Optional and valid only for AES_GCM/ORVANE_AES_GCM mechanisms with "
     "-noheader)"),
    SHARED_WRAP_HELP_LINES,
    ("\n\n Note: For calculating max key size allowed in RSA_OAEP mechanism, Modlen is mod size "
     "of\n RSA key in bytes and Hashlen is size of hash used in bytes\n\n"),
};

// Split into eight elements that read as one block: each begins with its own newline, and the
// later ones with tabs as well. The options correspond to kUnWrapKeyRows, but these are plain
// literals, so a row added to that table shows up here only if someone writes it in. -iv_file
// names an input here, whereas wrapKey writes to the file of that name.
constexpr const char *kUnWrapKeySyntax[] = {
    "\nSyntax: unWrapKey -h -f <key file name> -w <wrapper key handle> ",
    "\n\t\t[-sess] [-attest] [-min_srv <minimum number of servers>] [-timeout <number of seconds>]",
    ("\n\t\t[-aad <additional authenticated data filename>] [-tag_size <tag size>] [-iv_file <IV "
     "file>]"),
    ("\n\t\t[-m <wrapping mechanism>] [-t <hash type>] [-nex] [-u <user id list>] [-m_value "
     "<0..8>]"),
    "\n\t\t[-noheader] [-l <key label>] [-id < key id>] [-always_authenticate]",
    "\n\t\t[-kt <key type> ] [-kc <key class>] [-i <Unwrapping IV>]",
    "\n\t\t[-manage_key_mvalue <0..8>] [-use_key_mvalue <1..8>] [-pad_type <pad type>]",
    "\n\t\t-aes <AES Key size> [-kdf <key derive mechanism>] [-pl <prf label>] [-s <salt value>]",
};
// Elements bring their own leading newline, so the order of the array is the layout. The element
// starting with ", if label contains spaces" has none on purpose: it continues the -l line and
// must stay directly behind it. The mechanism numbers are the same indexes as for wrapKey, since
// both commands parse -m with store_index. A file must be unwrapped with the mechanism that
// wrapped it, so the two lists have to stay in step. The shared lines already end in a newline,
// which makes the final element an empty line.
constexpr const char *kUnWrapKeyOptionHelp[] = {
    "\nWhere: -h       displays this information",
    "\n       -u       specifies the list of users to share with (separated by ,) (Optional)",
    ("\n       -m_value \n \t \t specifies the number of users to approve for "
     "MANAGE_KEY/USE_KEY service"),
    ("\n       -manage_key_mvalue \n \t \t specifies the number of users to approve for "
     "MANAGE_KEY service"),
    ("\n       -use_key_mvalue \n \t \t specifies the number of users to approve for USE_KEY "
     "service"),
    "\n       -f       specifies the filename containing the key to import",
    "\n       -w       specifies the wrapper key handle, 4 for KEK",
    "\n       -m       specifies the wrapping mechanism (Optional)",
    "\n\t\t\tAES_CBC_PAD            - 0 ( IV must be provided when -noheader is set ) ",
    "\n\t\t\tAES_CBC                - 1 ( IV must be provided when -noheader is set ) ",
    "\n\t\t\tORVANE_AES_KEY_WRAP  - 4",
    "\n\t\t\tNIST_AES_WRAP_NO_PAD   - 5",
    "\n\t\t\tNIST_AES_WRAP_PAD      - 6",
    "\n\t\t\tRSA_AES                - 7",
    "\n\t\t\tRSA_OAEP               - 8",
    "\n\t\t\tNIST_TDEA_WRAP         - 9",
    "\n\t\t\tAES_GCM                - 10",
    "\n\t\t\tORVANE_AES_GCM       - 11",
    "\n\t\t\tRSA_PKCS               - 12",
    ("\n\t\t\tAES_ECB                - 13 (This mechanism can be used for un-wrapping symmetric "
     "keys only.\n\t\t\t                             Proper pad_type should be passed (default "
     "is NO_PAD)."),
    "\n\t\t\tECDH_AES_WRAP_PAD      - 14",
    "\n\tNote: Default mech is NIST_AES_WRAP_PAD\n",
    "\n       -t       to specify the hash type (Optional) valid for RSA_AES, RSA_OAEP",
    HASH_LIST_LINE,
    "\n       -nex      set the key as non-extractable (Optional)",
    ("\n       -noheader unwrap blob without template and to specify the attributes in command "
     "line (Optional)"),
    "\n       -l        specifies the new key's Label, needed with -noheader",
    ", if label contains spaces it should be written in between \" characters.",
    ("\n       -i        specifies the IV(hex value), (Optional and valid with -noheader for "
     "ORVANE_AES_KEY_WRAP, NIST_AES_WRAP_NO_PAD, NIST_TDEA_WRAP, AES_CBC, AES_CBC_PAD)"),
    "\n       -id       specifies key ID, optional with -noheader",
    "\n       -kc       specifies the key class, needed with -noheader\n\t\t\t3 = private\n\t\t\t4 "
    "= secret",
    ("\n       -kt       specifies the key type, needed with -noheader\n\t\t\t0  = RSA\n\t\t\t1  = "
     "DSA\n\t\t\t3  = EC\n\t\t\t16 = GENERIC_SECRET\n\t\t\t21 = DES3\n\t\t\t31 = AES"),
    "\n       -sess     specifies key as session key",
    ("\n       -aad      specifies the filename containing AAD for AES GCM, ORVANE_AES_GCM "
     "mechanism (Optional)"),
    ("\n       -tag_size specifies the Tag length(8 or 12 or 16 (default)) for AES GCM, "
     "ORVANE_AES_GCM  mechanism (Optional)"),
    ("\n       -iv_file  specifies the file which contains IV, needed only when AES_GCM \n        "
     "          mech is used with -noheader"),
    "\n       -attest   performs the attestation check on the firmware response",
    ("\n       -always_authenticate   enforce user authorization for key usage operations like "
     "sign/decrypt"),
    ("\n       -min_srv  specifies the number of servers the token key should atleast be "
     "generated on or poll till it gets generated"),
    "\n                 (till the time specified by -timeout option)",
    ("\n                  if the key fails to get synced on required number of servers, the key "
     "will be deleted"),
    ("\n       -timeout  specifies the number of seconds to wait for the key to get synced when "
     "min_srv option is used."),
    "\n                 If nothing is specified, the polling will continue forever\n",
    SHARED_WRAP_HELP_LINES,
    "\n",
};

// Several letters change meaning against unWrapKey: here -m is the modulus size, -t the key type
// and -s the key size, while unWrapKey uses them for mechanism, hash type and salt. The mechanism
// is -mech instead. Text copied between the two commands therefore needs its option letters
// checked.
constexpr const char *kUnWrapKeyWithSizeSyntax[] = {
    ("\nSyntax: unWrapKeyWithSize -h -f <key file name> -w <wrapper key handle>\n\t\t\t-l <label > "
     "-t <key type> -s <key size> -m modlen [-mech <4/5/6>]\n\t\t\t-i [<Unwrapping IV>] "
     "[-unwrap_key_with_template] [-sess] [-extractable]\n\t\t\t[-min_srv <minimum number of "
     "servers>] [-timeout <number of seconds>]"),
};
// Units differ between options: -s counts bytes and -m counts bits, so an AES-256 key is -s 32
// while an RSA-2048 key is -m 2048. For RSA the -s value is the length of the whole PKCS8
// encoding, which is well above the 256 bytes of the modulus because it holds the private numbers
// too. The key type line is two literals without a comma or parentheses; they still form one
// element, and a comma between them would make two. The macros of the wrap commands are not used
// here, because -s and -t mean other things.
constexpr const char *kUnWrapKeyWithSizeOptionHelp[] = {
    "\nWhere: -h       displays this information",
    "\n       -l       specifies the Key Label",
    ", if label contains spaces it should be written in between \" characters.",
    "\n       -f       specifies the filename containing the key to unWrap",
    "\n       -w       specifies the wrapper key handle, 4 for KEK",
    "\n       -t       specifies the key type",
    "\n\t\t (0 = RSA, 1 = DSA, 3 = ECDSA,\n\t\t 16 = GENERIC_SECRET, 21 = DES3, 31 = AES, 19 = "
    "DES)",
    ("\n       -s       specifies the key size in bytes\n                only needed for "
     "NIST_AES_WRAP_PAD and NIST_AES_WRAP_NO_PAD"),
    "\n\t\t for RSA, DSA, ECDSA PKCS8 DER encoded length",
    "\n\t\t AES : 16, 24, 32",
    "\n\t\t 3DES : 24",
    "\n\t\t DES : 8",
    "\n\t\t GENERIC_SECRET : <= 800",
    ("\n       -m        Modulus size in bits(valid for asymmetric private keys(template case "
     "optional)),\n\t\t             if no template valid for RSA private key(mandatory)"),
    "\n       -mech     specifies the mechanism(optional)",
    ("\n                 4 for ORVANE_AES_KEY_WRAP (if unwrapping old blob(wrapped fw version < "
     "2.04))"),
    "\n                 5 for NIST_AES_WRAP_NO_PAD",
    "\n                 6 for NIST_AES_WRAP_PAD(default)",
    ("\n       -unwrap_key_with_template Use this option if key is wrapped with template [without "
     "-noheader option](optional)"),
    "\n       -sess    specifies key as session key(optional)",
    ("\n       -i       specifies the IV to be used(optional and valid only when template is not "
     "present\n                and for ORVANE_AES_KEY_WRAP/NIST_AES_WRAP_NO_PAD)"),
    "\n       -extractable specifies unwrapped key to be extractable(optional)",
    ("\n       -min_srv specifies the number of servers the token key should atleast be generated "
     "on or poll till it gets generated"),
    "\n                (till the time specified by -timeout option)",
    ("\n                if the key fails to get synced on required number of servers, the key "
     "will be deleted"),
    ("\n       -timeout specifies the number of seconds to wait for the key to get synced when "
     "min_srv option is used."),
    "\n                If nothing is specified, the polling will continue forever\n",
};

// One command serves both directions, so -m is mandatory and selects wrap or unwrap. It is not a
// mechanism number as in wrapKey. -i and -out are in brackets because the command can run without
// them.
constexpr const char *kAesWrapUnwrapSyntax[] = {
    ("\nSyntax: aesWrapUnwrap -h -f <file to wrap/unwrap> -w <wrapping/unwrapping key handle> -m "
     "<wrap/unwrap mode> \n\t\t      [-i <wrapping IV>] [-out <file to write the "
     "wrapped/unwrapped data out>]"),
};
// The mode numbers are easy to swap: 1 wraps and 0 unwraps. The two size limits also differ at the
// edge: a file of exactly 4K bytes is within the limit for NIST_AES_WRAP_PAD, but not for
// ORVANE_AES_KEY_WRAP, which asks for less than 4k. Keep "<=" and "<" apart when editing the -f
// text.
constexpr const char *kAesWrapUnwrapOptionHelp[] = {
    "\nWhere: -h    displays this information",
    "\n       -w    specifies the handle of the AES wrapping/unwrapping key",
    ("\n       -f    file to be wrapped or unwrapped (Supported file size is <= 4K bytes for "
     "NIST_AES_WRAP_PAD\n             and file size < 4k for ORVANE_AES_KEY_WRAP mech)"),
    "\n       -m    specifies the mode:",
    "\n              wrap - 1",
    "\n              unwrap - 0",
    "\n       -i    specifies the IV to be used (optional)",
    "\n       -out  file to write the wrapped or unwrapped data out (optional)",
    "\n\tNote: Default mech is NIST_AES_WRAP_PAD\n",
};

// No -m here, unlike aesWrapUnwrap, because this command only unwraps. The other options keep the
// letters and meanings they have there.
constexpr const char *kAesUnwrapPkcs5Syntax[] = {
    ("\nSyntax: aesUnwrapPkcs5Buffer -h -f <file to unwrap> -w <unwrapping key handle>\n\t\t      "
     "[-i <wrapping IV>] [-out <file to write the unwrapped data out>]"),
};
// The size limit is strict, so a file of exactly 4K bytes is already too large. The last element
// ends with a newline of its own because no note follows it to close the block.
constexpr const char *kAesUnwrapPkcs5OptionHelp[] = {
    "\nWhere: -h    displays this information",
    "\n       -w    specifies the handle of the AES unwrapping key",
    "\n       -f    file to be unwrapped (Supported file size is < 4K bytes)",
    "\n       -i    specifies the IV to be used (optional)",
    "\n       -out  file to write the unwrapped data out (optional)\n",
};

}  // namespace

// help_text receives the title, the syntax lines and the option lines in that order. Both arrays
// are plain const char * lists, so swapping them would show up only in the printed help. They have
// static storage, so pointers to them stay valid for the whole run.
const HelpText kUnWrapKeyWithSizeHelp =
    help_text("\nUnWrap key with size.", kUnWrapKeyWithSizeSyntax, kUnWrapKeyWithSizeOptionHelp);
// This title covers both directions, matching the -m mode of the option text.
const HelpText kAesWrapUnwrapHelp = help_text("\nWraps/Unwraps data with specified AES key.",
                                              kAesWrapUnwrapSyntax, kAesWrapUnwrapOptionHelp);
// The title limits this command to old blobs. The help of unWrapKeyWithSize names the same kind of
// blob under mechanism 4, so a change to one text should be checked against the other.
const HelpText kAesUnwrapPkcs5Help =
    help_text("\nUnwraps data(old blob wrapped using fw version < 2.04) with specified AES key.",
              kAesUnwrapPkcs5Syntax, kAesUnwrapPkcs5OptionHelp);
// wrapKey prints this for missing options, refused combinations and -h. Errors found later, such
// as a wrong IV length or tag size, return a status without it. A namespace-scope const is local
// to its file by default, so it takes an extern declaration to let wrapKey use this one.
const HelpText kWrapKeyHelp =
    help_text("\nWraps sensitive keys from HSM to host.", kWrapKeySyntax, kWrapKeyOptionHelp);
// Built from the unWrapKey arrays, which share the hash list and the padding, AES size and KDF
// lines with wrapKey through the two macros. An edit to either macro changes both help blocks.
const HelpText kUnWrapKeyHelp =
    help_text("\nunWraps sensitive key onto HSM.", kUnWrapKeySyntax, kUnWrapKeyOptionHelp);

}  // namespace keyutil

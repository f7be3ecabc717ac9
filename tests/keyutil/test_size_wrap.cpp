// unWrapKeyWithSize, aesWrapUnwrap and aesUnwrapPkcs5Buffer through the
// daemon on three simulated nodes, against wraps the host's OpenSSL makes
// under a KEK K entered with imSymKey.
#include "transfer_rig.h"
#include "wrap_host.h"

namespace keytest {
namespace {

using SizeWrap = KnownKeysSuite;

// Four unwraps of the same target reach the HSM by different routes, and each must give a key
// whose value on the node equals target_.
TEST_F(SizeWrap, KeySizeUnwrapsOfHostAndShellWraps) {
    put("kwp", wraphost::kwp(true, kek_, target_));
    put("kw", wraphost::kw(true, kek_, target_));
    const std::string base = " -w " + K_ + " -t 31 -l sized";
    // The first command omits -mech and falls back to the padded mechanism. The second uses
    // mechanism 5 with the default IV, and the third passes that same IV explicitly. The fourth
    // takes a blob that wrapKey writes earlier in this same script, so wrapKey must stay ahead of
    // it. It uses a template and therefore no -s.
    std::string screen =
        run_logged_in("unWrapKeyWithSize -f " + dir_.file("kwp") + base + " -s 32\n" +  //
                      "unWrapKeyWithSize -f " + dir_.file("kw") + base + " -s 32 -mech 5\n" +
                      "unWrapKeyWithSize -f " + dir_.file("kw") + base +
                      " -s 32 -mech 5 -i A6A6A6A6A6A6A6A6\n" + "wrapKey -k " + T_ + " -w " + K_ +
                      " -m 4 -out " + dir_.file("blob") + "\n" + "unWrapKeyWithSize -f " +
                      dir_.file("blob") + base + " -mech 4 -unwrap_key_with_template\n");
    EXPECT_NE(screen.find("\n\tWarning: Mechanism for unwrap with key size is missing.\n\tNIST_AES_"
                          "WRAP_PAD is the default mechanism"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\n\tWARN template option is missing.\n\tso unwrapping key without "
                          "template.\n\tWarning: IV (-i) is missing.\t\t 0xa6a6a6a6a6a6a6a6 is "
                          "considered as default IV\n"),
              std::string::npos)
        << screen;
    std::vector<uint64_t> h = handles_after(screen, "Key Unwrapped.  Key Handle: ");
    // A failed unwrap prints no handle, so a count below four shows that one of the commands did
    // not succeed.
    ASSERT_EQ(h.size(), 4u) << screen;
    for (uint64_t k : h) EXPECT_EQ(node_value(k), target_);
}

TEST_F(SizeWrap, KeySizeUnwrapRefusals) {
    put("kwp", wraphost::kwp(true, kek_, target_));
    // One byte over the 4096-byte limit that the "over 4096" row tests.
    put("big", pattern(4097, 2));
    const std::string u = "unWrapKeyWithSize -f " + dir_.file("kwp") + " -w " + K_ + " -l k";
    // Most rows start from a usable command and spoil one thing, so the message points at a single
    // rule. The "iv with mech 6" row passes no -mech and relies on the default being the padded
    // mechanism. In "short iv", eight hex digits make 4 bytes where 8 are needed. The "no words"
    // row shows that a missing -f is reported ahead of a missing -w.
    const Refusal rows[] = {
        {"mech 7", u + " -t 31 -s 32 -mech 7", "\n\tError: Invalid mechanism type (-mech) passed",
         true},
        {"modulus 0", u + " -t 0 -s 32 -m 0", "\n\tmodules should not be zero", true},
        {"rsa no modulus", u + " -t 0 -s 1200",
         "\n\tError: Modulus size in bits (-m) is missing for RSA key type in no template case",
         true},
        {"size with mech 4", u + " -t 31 -s 32 -mech 4",
         "\n\tError: don't pass key size for ORVANE_AES_KEY_WRAP", true},
        {"no size", u + " -t 31",
         "\n\tError: Key Size (-s) is missing for NIST_AES_WRAP_NO_PAD or NIST_AES_WRAP_PAD", true},
        {"iv with template", u + " -t 31 -mech 4 -unwrap_key_with_template -i a6a6a6a6a6a6a6a6",
         "\n\tError: IV (-i) is not allowed when template exits", true},
        {"iv with mech 6", u + " -t 31 -s 32 -i a6a6a6a6a6a6a6a6",
         "\n\tError: IV (-i) is not needed for NIST_AES_WRAP_PAD mechanism", true},
        // The IV text is printed as typed.
        {"short iv", u + " -t 31 -s 32 -mech 5 -i a6a6a6a6",
         "\nError: Invalid IV length 4 a6a6a6a6\n", true},
        {"over 4096",
         "unWrapKeyWithSize -f " + dir_.file("big") + " -w " + K_ + " -t 31 -s 32 -l k",
         "\n\tError: Key file " + dir_.file("big") + " is larger than 4096 bytes.\n", false},
        {"mode 2", "aesWrapUnwrap -f " + dir_.file("kwp") + " -w " + K_ + " -m 2",
         "\n\tError: wrapping or unwrapping mode should be 0 or 1.", true},
        {"buffer iv of 4",
         "aesWrapUnwrap -f " + dir_.file("kwp") + " -w " + K_ + " -m 1 -i 01020304",
         "\nError: Invalid IV length 4\n", true},
        {"no unwrapping key", "aesUnwrapPkcs5Buffer -f " + dir_.file("kwp"),
         "\n\tError: Handle of unwrapping Key (-w) is missing.", true},
        {"no words", "aesUnwrapPkcs5Buffer", "\n\tError: file to be unwrapped (-f) is missing.",
         true},
    };
    expect_refusals(rows);
}

// The shell wraps data and the result is compared with the host's wrap. It then unwraps its own
// output, and finally it removes PKCS#5 padding from a wrap the host made.
TEST_F(SizeWrap, HostBuffersUnderTheKek) {
    const Bytes data = pattern(40, 0x13);
    put("data", data);
    // PKCS#5 reads the last byte as the number of padding bytes to remove, so even aligned data
    // needs a full extra block. The 40 bytes become 48, which is still a multiple of 8 as the
    // unpadded wrap requires.
    Bytes padded = data;
    padded.insert(padded.end(), 8, 8);  // a whole block of eights: 40 is a multiple of 8
    put("pkcs5", wraphost::kw(true, kek_, padded));
    // The order matters: the second command reads the wrapped_key file that the first one writes.
    // Neither aesWrapUnwrap line passes -out, so their results land under the fixed names
    // wrapped_key and unwrapped_key.
    std::string screen =
        run_logged_in("aesWrapUnwrap -f " + dir_.file("data") + " -w " + K_ + " -m 1\n" +  //
                      "aesWrapUnwrap -f " + dir_.file("wrapped_key") + " -w " + K_ + " -m 0\n" +
                      "aesUnwrapPkcs5Buffer -f " + dir_.file("pkcs5") + " -w " + K_ + " -out " +
                      dir_.file("p5") + "\n");
    const Bytes wrapped = wraphost::kwp(true, kek_, data);
    EXPECT_EQ(get("wrapped_key"), wrapped) << screen;
    // Rebuilds the hex dump expected on screen: a line feed before every eighth byte, then two
    // capital digits and a blank. Wrapping 40 bytes gives 48, so the dump has six rows.
    std::string dump = "result data:";
    for (size_t i = 0; i < wrapped.size(); ++i) {
        // The longest piece is a line feed, two digits, a blank and the terminating zero, 5 bytes
        // in all.
        char b[8];
        std::snprintf(b, sizeof b, "%s%02X ", i % 8 == 0 ? "\n" : "", wrapped[i]);
        dump += b;
    }
    EXPECT_NE(screen.find(dump + "\n\nresult written to file wrapped_key \n\n\tZym3WrapHostKey "
                                 "returned: 0x00 : "),
              std::string::npos)
        << screen;
    // Unwrapped data is key material: counted, not shown, owner-only.
    EXPECT_EQ(get("unwrapped_key"), data);
    EXPECT_EQ(mode_of("unwrapped_key"), 0600u);
    EXPECT_NE(screen.find("result data: 40 bytes\n\nresult written to file unwrapped_key \n"),
              std::string::npos)
        << screen;
    // The default IV is printed in capital digits here and in small ones by unWrapKeyWithSize, so
    // the two warnings cannot share one expected text.
    EXPECT_NE(screen.find("\n\tWarning: IV (-i) is missing.\t\t 0xA6A6A6A6A6A6A6A6 is considered "
                          "as default IV"),
              std::string::npos);
    EXPECT_EQ(get("p5"), data) << screen;
    EXPECT_EQ(mode_of("p5"), 0600u);
    EXPECT_NE(screen.find("\n\taesUnwrapPkcs5Buffer returned: 0x00 : "), std::string::npos);
}

}  // namespace
}  // namespace keytest

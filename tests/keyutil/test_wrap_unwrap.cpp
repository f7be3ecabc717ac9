// wrapKey and unWrapKey through the daemon on three simulated nodes: a
// known KEK K and target T entered with imSymKey, round trips by mechanism
// and form whose new keys export T again, bare files opened by the host's
// OpenSSL under K, host-made wraps unwrapped by the shell, and refusals
// that send nothing.
#include <openssl/pem.h>

#include "transfer_rig.h"
#include "wrap_host.h"

namespace keytest {
namespace {

// Drives wrapKey and unWrapKey with scripts typed into a logged-in shell, then compares key bytes
// outside the shell. The base fixture has already entered kek_ and target_, whose handles are the
// strings K_ and T_. A round-trip test puts its command pairs in one script, collects the printed
// handles and matches them to its table by position, so the handle count is asserted before any
// handle is used. New keys are read back with node_value, and wrapped files are read with get and
// opened through wraphost. For asymmetric wraps, import_host_pair enters a host key first and
// supplies the two handles.
class WrapFiles : public KnownKeysSuite {
  protected:
    // A host key pair entered as two keys: the public half with
    // importPubKey, the private half with importPrivateKey. Their handles.
    std::pair<uint64_t, uint64_t> import_host_pair(EVP_PKEY *key, const std::string &name) {
        // Writes name_pub.pem on the first pass and name.pem on the second, the two files the
        // import commands below read. The private half is written with no cipher and no
        // passphrase, so it is plain PEM.
        for (bool pub : {true, false}) {
            BIO *b = BIO_new(BIO_s_mem());
            if (pub)
                PEM_write_bio_PUBKEY(b, key);
            else
                PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
            char *data = nullptr;
            long n = BIO_get_mem_data(b, &data);
            // The pointer from BIO_get_mem_data refers to the BIO's own buffer, so the bytes must
            // be copied and written out before BIO_free.
            put(name + (pub ? "_pub.pem" : ".pem"), Bytes(data, data + n));
            BIO_free(b);
        }
        std::string screen = run_logged_in("importPubKey -l " + name + "pub -f " +
                                           dir_.file(name + "_pub.pem") + "\nimportPrivateKey -l " +
                                           name + " -f " + dir_.file(name + ".pem") + " -w 4\n");
        std::vector<uint64_t> pub = handles_after(screen, "Public Key Handle: ");
        std::vector<uint64_t> priv = handles_after(screen, "Private Key Imported.  Key Handle: ");
        EXPECT_EQ(pub.size(), 1u) << screen;
        EXPECT_EQ(priv.size(), 1u) << screen;
        // An import that did not print exactly one handle gives zero for both halves, not just the
        // one that failed. A caller can therefore test either handle against 0 before using the
        // pair.
        if (pub.size() != 1 || priv.size() != 1) return {0, 0};
        return {pub[0], priv[0]};
    }
};

// One wrap and unwrap of T. Both option strings begin with the mechanism index, because the script
// builder puts them straight after "-m ", and an upper-case IV in them stands for the path of the
// row's own IV file. The name appears only in failure messages.
struct RoundTrip {
    const char *name;
    std::string wrap_opts;    // after -m
    std::string unwrap_opts;  // after -m
};

// Appended when unwrapping a bare file. Such a file has no template to describe the new key, so
// the type, class and label are given on the command line; 31 is the same type number the fixture
// gives imSymKey for K and T.
const std::string kBare = " -noheader -kt 31 -kc 4 -l back";

TEST_F(WrapFiles, RoundTripsGiveTheSameKeyBack) {
    // Row order matters: row i writes file w<i>, and the host checks further down name files by
    // number. For example "aes kwp bare" is row 8 and is read as w8, and "ecb bare" is row 14 and
    // is read as w14. Inserting a row anywhere but at the end means renumbering those checks.
    const RoundTrip rows[] = {
        {"cbc pad", "0", "0"},
        {"cbc", "1", "1"},
        {"cbc pad bare", "0 -noheader -i 000102030405060708090a0b0c0d0e0f",
         "0 -i 000102030405060708090a0b0c0d0e0f" + kBare},
        {"aes kw pkcs5", "4", "4"},
        {"aes kw pkcs5 bare", "4 -noheader", "4" + kBare},
        {"aes kw", "5", "5"},
        {"aes kw bare iv", "5 -noheader -i a6a6a6a6a6a6a6a6", "5 -i a6a6a6a6a6a6a6a6" + kBare},
        {"aes kwp", "6", "6"},
        {"aes kwp bare", "6 -noheader", "6" + kBare},
        {"gcm bare", "10 -noheader -iv_file IV", "10 -iv_file IV" + kBare},
        {"orvane gcm", "11", "11"},
        {"orvane gcm bare", "11 -noheader -tag_size 16", "11 -tag_size 16" + kBare},
        {"ecb", "13", "13"},
        {"ecb pkcs5", "13 -pad_type 1", "13 -pad_type 1"},
        {"ecb bare", "13 -noheader", "13" + kBare},
    };
    std::string script;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string f = dir_.file("w" + std::to_string(i));
        const std::string iv = dir_.file("iv" + std::to_string(i));
        // The match is case-sensitive, so "-iv_file IV" has its last word replaced while the
        // option name stays as it is. Rows without the placeholder pass through unchanged.
        auto fill = [&](std::string s) { return std::regex_replace(s, std::regex("IV"), iv); };
        // The wrap line must come before its unwrap line, since the second command reads the file
        // the first one wrote. With -iv_file the same holds for the IV: wrapKey writes iv<i> and
        // unWrapKey reads it.
        script += "wrapKey -k " + T_ + " -w " + K_ + " -out " + f + " -m " +
                  fill(rows[i].wrap_opts) + "\nunWrapKey -f " + f + " -w " + K_ + " -m " +
                  fill(rows[i].unwrap_opts) + "\n";
    }
    std::string screen = run_logged_in(script);
    std::vector<uint64_t> h = handles_after(screen, "Key Unwrapped.  Key Handle: ");
    // Handles carry no row name, so one missing handle would shift the later ones onto the wrong
    // rows. The exact count is required before they are paired by index.
    ASSERT_EQ(h.size(), std::size(rows)) << screen;
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(node_value(h[i]), target_) << rows[i].name;
    // Bare files open on the host under K.
    using wraphost::kw;
    using wraphost::kwp;
    EXPECT_EQ(kwp(false, kek_, get("w8")), target_);
    EXPECT_EQ(kw(false, kek_, get("w6")), target_);
    // Unwrapping w4 as a plain key wrap leaves the padding visible. T is 32 bytes, already a
    // multiple of the 8-byte wrap block, so PKCS#5 adds a whole block of eight bytes of value 8,
    // giving 40.
    Bytes pkcs5 = kw(false, kek_, get("w4"));
    ASSERT_EQ(pkcs5.size(), 40u);
    EXPECT_EQ(Bytes(pkcs5.begin(), pkcs5.begin() + 32), target_);
    EXPECT_EQ(Bytes(pkcs5.begin() + 32, pkcs5.end()), Bytes(8, 8));
    const Bytes gcm = get("w9"), gcm_iv = get("iv9");
    ASSERT_EQ(gcm_iv.size(), 12u);
    // The bare file for index 10 holds ciphertext and then the tag, 32 + 16 = 48 bytes, with the
    // IV kept apart in iv9. The row gives no -tag_size, so this also pins the default tag at 16
    // bytes.
    ASSERT_EQ(gcm.size(), 32u + 16u);
    EXPECT_EQ(wraphost::gcm_decrypt(kek_, gcm_iv, {}, Bytes(gcm.begin(), gcm.end() - 16),
                                    Bytes(gcm.end() - 16, gcm.end())),
              target_);
    const Bytes cbc = get("w2");
    EXPECT_EQ(wraphost::cipher(wraphost::aes("CBC", 32), false, kek_,
                               wraphost::hex("000102030405060708090a0b0c0d0e0f").data(), cbc, true),
              target_);
    EXPECT_EQ(wraphost::cipher(wraphost::aes("ECB", 32), false, kek_, nullptr, get("w14")),
              target_);
    // The default form of an IV mechanism starts with its IV.
    const Bytes kw_file = get("w5");
    ASSERT_GT(kw_file.size(), 8u);
    EXPECT_EQ(Bytes(kw_file.begin(), kw_file.begin() + 8), Bytes(8, 0xA6));
}

// Bare GCM files of every tag size: the host opens them under K with the
// IV and the file's last tag-size bytes, and the shell unwraps them again.
TEST_F(WrapFiles, GcmTagSizesOpenOnTheHostAndRoundTrip) {
    struct Row {
        int index;
        uint32_t tag;
    };
    const Row rows[] = {{10, 8}, {10, 12}, {10, 16}, {11, 8}, {11, 12}, {11, 16}};
    std::string script;
    for (const Row &r : rows) {
        const std::string n = std::to_string(r.index) + "_" + std::to_string(r.tag);
        // Index 10 keeps its IV in a separate file, while index 11 places it at the front of the
        // wrapped file, so only index 10 gets -iv_file. The same option string then serves both
        // the wrap and the unwrap.
        const std::string iv = r.index == 10 ? " -iv_file " + dir_.file("iv" + n) : "";
        const std::string opts =
            std::to_string(r.index) + " -tag_size " + std::to_string(r.tag) + iv;
        script += "wrapKey -k " + T_ + " -w " + K_ + " -out " + dir_.file("g" + n) + " -m " + opts +
                  " -noheader\nunWrapKey -f " + dir_.file("g" + n) + " -w " + K_ + " -m " + opts +
                  kBare + "\n";
    }
    std::string screen = run_logged_in(script);
    std::vector<uint64_t> h = handles_after(screen, "Key Unwrapped.  Key Handle: ");
    ASSERT_EQ(h.size(), std::size(rows)) << screen;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &r = rows[i];
        const std::string n = std::to_string(r.index) + "_" + std::to_string(r.tag);
        const Bytes file = get("g" + n);
        // Offset of the ciphertext. With an 8-byte tag, index 11 gives 12 + 32 + 8 = 52 bytes and
        // index 10 gives 0 + 32 + 8 = 40.
        const size_t lead = r.index == 11 ? 12 : 0;
        // Asserted, not just expected, because the iterator arithmetic below would run outside a
        // shorter file.
        ASSERT_EQ(file.size(), lead + target_.size() + r.tag) << n;
        const Bytes iv = r.index == 11 ? Bytes(file.begin(), file.begin() + 12) : get("iv" + n);
        ASSERT_EQ(iv.size(), 12u) << n;
        EXPECT_EQ(
            wraphost::gcm_decrypt(kek_, iv, {}, Bytes(file.begin() + lead, file.end() - r.tag),
                                  Bytes(file.end() - r.tag, file.end())),
            target_)
            << n;
        EXPECT_EQ(node_value(h[i]), target_) << n;
    }
}

// AES-128, triple-DES and generic secret targets through the template and
// bare forms of the AES key wraps.
TEST_F(WrapFiles, OtherKeyTypesRoundTrip) {
    // The values are 16, 24 and 40 bytes long, all multiples of 8, which the unpadded wrap of
    // index 5 requires. A new entry has to keep to that, and its type number is used both for
    // imSymKey -t and for -kt on the bare unwrap.
    const struct {
        const char *name;
        uint32_t type;
        Bytes value;
    } keys[] = {{"aes128", 31, pattern(16, 0x01)},
                {"des3", 21, pattern(24, 0x02)},
                {"generic", 16, pattern(40, 0x03)}};
    std::string imports;
    for (const auto &k : keys) {
        // The imported keys are given an id because the default form wraps a template along with
        // the key, and that template needs one.
        put(k.name, k.value);
        imports += "imSymKey -t " + std::to_string(k.type) + " -f " + dir_.file(k.name) +
                   " -w 4 -l " + k.name + " -id 01\n";
    }
    std::string screen = run_logged_in(imports);
    std::vector<uint64_t> t = handles_after(screen, "Symmetric Key Imported.  Key Handle: ");
    ASSERT_EQ(t.size(), std::size(keys)) << screen;
    std::string script;
    for (size_t i = 0; i < t.size(); ++i) {
        const std::string f = dir_.file(std::string(keys[i].name) + ".w");
        const std::string bare = " -noheader -kt " + std::to_string(keys[i].type) + " -kc 4 -l b";
        // Four wraps per key, in the order 6 with template, 6 bare, 5 with template, 5 bare. They
        // share one file name, so each unwrap has to follow its wrap directly, before the next
        // wrap overwrites the file.
        for (const std::string &m : {std::string(" -m 6"), std::string(" -m 5")}) {
            script += "wrapKey -k " + std::to_string(t[i]) + " -w " + K_ + m + " -out " + f +
                      "\nunWrapKey -f " + f + " -w " + K_ + m + "\n";
            script += "wrapKey -k " + std::to_string(t[i]) + " -w " + K_ + m + " -noheader -out " +
                      f + "\nunWrapKey -f " + f + " -w " + K_ + m + bare + "\n";
        }
    }
    screen = run_logged_in(script);
    std::vector<uint64_t> h = handles_after(screen, "Key Unwrapped.  Key Handle: ");
    ASSERT_EQ(h.size(), 4 * std::size(keys)) << screen;
    // Four consecutive handles belong to one key, so i / 4 finds it: handles 0 to 3 are aes128, 4
    // to 7 des3 and 8 to 11 generic.
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(node_value(h[i]), keys[i / 4].value) << i;
}

// Bare RSA wraps of T under a host RSA key entered with importPubKey open
// with the host's private key.
TEST_F(WrapFiles, RsaWrapsOpenWithTheHostsPrivateKey) {
    // The deleter frees the key even when an ASSERT leaves the test early.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(
        wraphost::keygen("RSA", nullptr, nullptr, 2048), &EVP_PKEY_free);
    const auto [p, priv] = import_host_pair(rsa.get(), "rsa");
    // Checking one handle is enough, since import_host_pair zeroes both on failure.
    ASSERT_NE(priv, 0u);
    std::string screen;
    const std::string wrap = "wrapKey -k " + T_ + " -w " + std::to_string(p) + " -noheader";
    screen =
        run_logged_in(wrap + " -m 8 -out " + dir_.file("oaep1") + "\n" + wrap + " -m 8 -t 3 -out " +
                      dir_.file("oaep256") + "\n" + wrap + " -m 12 -out " + dir_.file("pkcs") +
                      "\n" + wrap + " -m 7 -t 3 -out " + dir_.file("rsa_aes") + "\n");
    EXPECT_NE(screen.find("\n\tFalling back to default hash type [SHA1_TYPE] "), std::string::npos)
        << screen;
    // The first wrap had no -t and fell back to SHA-1, as the message above confirms, so it must
    // be opened with SHA-1. The second asked for -t 3 and opens with SHA-256.
    EXPECT_EQ(wraphost::rsa(false, rsa.get(), EVP_sha1(), get("oaep1")), target_) << screen;
    EXPECT_EQ(wraphost::rsa(false, rsa.get(), EVP_sha256(), get("oaep256")), target_);
    EXPECT_EQ(wraphost::rsa(false, rsa.get(), nullptr, get("pkcs")), target_);
    // RSA-AES: a fresh AES key under OAEP, then T wrapped under it.
    const Bytes both = get("rsa_aes");
    // A 2048-bit modulus makes the OAEP part exactly 256 bytes, which is where the file is split.
    // The remainder is T under padded key wrap, and the assertion keeps the split inside the file.
    ASSERT_GT(both.size(), 256u);
    const Bytes aes =
        wraphost::rsa(false, rsa.get(), EVP_sha256(), Bytes(both.begin(), both.begin() + 256));
    ASSERT_FALSE(aes.empty());
    EXPECT_EQ(wraphost::kwp(false, aes, Bytes(both.begin() + 256, both.end())), target_);
    // The imported private half unwraps each file into T again.
    const std::string unwrap = " -w " + std::to_string(priv) + kBare;
    screen = run_logged_in("unWrapKey -f " + dir_.file("oaep1") + " -m 8" + unwrap +
                           "\nunWrapKey -f " + dir_.file("oaep256") + " -m 8 -t 3" + unwrap +
                           "\nunWrapKey -f " + dir_.file("pkcs") + " -m 12" + unwrap +
                           "\nunWrapKey -f " + dir_.file("rsa_aes") + " -m 7 -t 3" + unwrap + "\n");
    std::vector<uint64_t> h = handles_after(screen, "Key Unwrapped.  Key Handle: ");
    ASSERT_EQ(h.size(), 4u) << screen;
    for (uint64_t k : h) EXPECT_EQ(node_value(k), target_);
}

// ECDH AES key wrap under a P-256 pair entered from the host (the public
// half wraps, the private half unwraps), one KDF of each family, in both
// forms; the new keys hold T.
TEST_F(WrapFiles, EcdhWrapsRoundTripByKdfFamily) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(
        wraphost::keygen("EC", nullptr, "P-256", 0), &EVP_PKEY_free);
    const auto [pub, priv] = import_host_pair(ec.get(), "ec");
    ASSERT_NE(priv, 0u);
    const struct {
        const char *name;
        std::string opts;
        bool bare;
    } rows[] = {
        {"null kdf", " -kdf 1", false},
        {"x9.63 sha-256", " -kdf 4 -pl label -aes 1", true},
        {"hkdf sha-384", " -kdf 10 -s salt -pl label -aes 2", false},
    };
    std::string script;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string f = dir_.file("ecdh" + std::to_string(i));
        // Wrap and unwrap get the same KDF options because both sides must derive the same AES
        // key; a different KDF, label, salt or key size on one side would give another key and the
        // unwrap would fail.
        script += "wrapKey -k " + T_ + " -w " + std::to_string(pub) + " -m 14" + rows[i].opts +
                  (rows[i].bare ? " -noheader" : "") + " -out " + f + "\nunWrapKey -f " + f +
                  " -w " + std::to_string(priv) + " -m 14" + rows[i].opts +
                  (rows[i].bare ? kBare : "") + "\n";
    }
    std::string screen = run_logged_in(script);
    std::vector<uint64_t> h = handles_after(screen, "Key Unwrapped.  Key Handle: ");
    ASSERT_EQ(h.size(), std::size(rows)) << screen;
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(node_value(h[i]), target_) << rows[i].name;
}

// The HSM has no triple-DES key wrap: the request goes out and its refusal
// comes back as the status.
TEST_F(WrapFiles, TdeaWrapIsRefusedByTheHsm) {
    const uint64_t before = wrap_requests();
    std::string screen =
        run_logged_in("wrapKey -k " + T_ + " -w " + K_ + " -m 9 -out " + dir_.file("tdea") + "\n");
    EXPECT_NE(screen.find("\n\tZym2WrapKey5 returned: 0x11f : "), std::string::npos) << screen;
    // The count is summed over the three nodes, so a rise of exactly one also shows that the
    // refused request was not sent again to another node.
    EXPECT_EQ(wrap_requests(), before + 1);
    // get gives no bytes for a file that does not exist as well as for an empty one, so this
    // accepts either.
    EXPECT_TRUE(get("tdea").empty());
}

TEST_F(WrapFiles, HostMadeWrapsUnwrap) {
    put("kwp", wraphost::kwp(true, kek_, target_));
    put("kw", wraphost::kw(true, kek_, target_));
    // AES-GCM with a 12-byte tag, the IV in its own file.
    const Bytes iv(12, 0x42);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // Has room for the 32 bytes of ciphertext plus one spare cipher block. GCM adds no padding, so
    // the buffer is cut back to 32 before the tag is appended.
    Bytes gcm(48);
    uint8_t tag[16];
    int n = 0, fin = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, kek_.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(c, gcm.data(), &n, target_.data(), 32), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(c, gcm.data() + n, &fin), 1);
    // The tag exists only once EVP_EncryptFinal_ex has run, so this call has to stay after it.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(c);
    gcm.resize(32);
    // A shorter GCM tag is the leading part of the full one, so the first 12 of the 16 bytes are
    // appended. The file is 32 + 12 = 44 bytes, and the unwrap must say -tag_size 12 to split it
    // there.
    gcm.insert(gcm.end(), tag, tag + 12);
    put("gcm", gcm);
    put("gcm_iv", iv);
    std::string screen = run_logged_in(
        "unWrapKey -f " + dir_.file("kwp") + " -w " + K_ + " -m 6" + kBare + "\nunWrapKey -f " +
        dir_.file("kw") + " -w " + K_ + " -m 5" + kBare + "\nunWrapKey -f " + dir_.file("gcm") +
        " -w " + K_ + " -m 10 -iv_file " + dir_.file("gcm_iv") + " -tag_size 12" + kBare + "\n");
    std::vector<uint64_t> h = handles_after(screen, "Key Unwrapped.  Key Handle: ");
    ASSERT_EQ(h.size(), 3u) << screen;
    for (uint64_t k : h) EXPECT_EQ(node_value(k), target_);
}

TEST_F(WrapFiles, RefusalsSendNothing) {
    // Sizes chosen at limits: 4097 is one byte over the largest file unWrapKey takes, and 28 is a
    // 12-byte IV plus a 16-byte tag, which leaves index 11 no data. The 40-byte file is long
    // enough that the option checks are what refuse it.
    put("big", pattern(4097, 1));
    put("small", pattern(40, 1));
    put("tiny", pattern(28, 1));
    const std::string wrap = "wrapKey -k " + T_ + " -w " + K_ + " -out " + dir_.file("o");
    const std::string unwrap = "unWrapKey -f " + dir_.file("small") + " -w " + K_;
    // Indexes 2, 3 and 15 name no mechanism. Elsewhere a row breaks one rule by a small margin: a
    // 7-byte IV where 8 are needed, 300 for a value that must fit in 8 bits, or a tag of 9 bytes.
    // The last field says whether the help block follows the error, so a change to how an error is
    // reported shows up here too.
    const Refusal rows[] = {
        {"m 2", wrap + " -m 2", "", true},
        {"m 3", wrap + " -m 3", "", true},
        {"m 15", wrap + " -m 15", "", true},
        {"gcm template", wrap + " -m 10",
         "\n\tError: AES_GCM mech is valid only with -noheader option", true},
        {"cbc bare no iv", wrap + " -m 0 -noheader",
         "\n\tError: IV is mandatory for AES_CBC and AES_CBC_PAD mechanisms \r", true},
        {"iv template", wrap + " -m 5 -i 01", "\n\t Error: IV can be set only with -noheader",
         true},
        {"iv length", wrap + " -m 5 -noheader -i 01020304050607",
         "\n\tError: Invalid IV length 7, Expected IV length is 8\n", false},
        {"hash on aes", wrap + " -t 3", "\n\tError: Hash type (-t) option not for this mechanism.",
         true},
        {"pad not ecb", wrap + " -pad_type 1",
         "\n\tError: Pad Type (-pad_type) option is valid only for AES_ECB mechanism", true},
        {"zero pad bare", wrap + " -m 13 -pad_type 2 -noheader",
         "\n\t ZERO_PAD is not supported with -noheader option", true},
        {"ecdh no kdf", wrap + " -m 14", "\n\tError: Key Derivation Mechanism (-kdf ) is missing.",
         true},
        {"kdf 12", wrap + " -m 14 -kdf 12", "\n\tError: Invalid kdf type.", true},
        {"salt null kdf", wrap + " -m 14 -kdf 1 -s x",
         "\n\tError: salt (-s) option is not valid for this kdf.", true},
        {"unwrap over 4096", "unWrapKey -f " + dir_.file("big") + " -w " + K_,
         "\n\tError: Key file " + dir_.file("big") + " is larger than 4096 bytes.\n", false},
        {"unwrap label template", unwrap + " -l x",
         "\n\tError: -kt, -kc, -l, -nex, -id, -u, -m_value, \n\t-manage_key_mvalue, "
         "-use_key_mvalue, -i, \n\t-iv_file, -tag_size, -always_authenticate options are valid "
         "only with \n\t-noheader option",
         true},
        {"unwrap use_key 300", unwrap + " -noheader -kt 31 -kc 4 -l x -use_key_mvalue 300",
         "\n\tError: zt4k_str_to_uint8 failed at unWrapKey ", false},
        {"unwrap exclusive", unwrap + " -noheader -kt 31 -kc 4 -l x -m_value 3 -use_key_mvalue 2",
         "\n\t Error: -m_value and -manage_key_mvalue,use_key_mvalue are mutually exclusive \r",
         true},
        {"unwrap timeout", unwrap + " -timeout 5",
         "\n\tError: Minimum servers (-min_srv) option is missing", true},
        {"unwrap short orvane gcm", "unWrapKey -f " + dir_.file("tiny") + " -w " + K_ + " -m 11",
         "\n\tERROR: Insufficient key length 28\n", false},
        {"unwrap tag 9", unwrap + " -m 11 -noheader -kt 31 -kc 4 -l x -tag_size 9",
         "\nError: Invalid Tag length 9\n", false},
    };
    // Runs a separate login for each row and compares the wrap request count before and after, so
    // a request that slips out is reported against the row that caused it.
    expect_refusals(rows);
}

}  // namespace
}  // namespace keytest

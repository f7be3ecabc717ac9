// deriveSymKey through the daemon on three nodes: derived keys from a base
// key of known value and from an HSM EC key with a host peer, each equal to
// what OpenSSL on the host derives; the non-extractable form; attestation.
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstring>

#include <regex>

#include "crypto_host.h"
#include "host_kdfs.h"
#include "shell_crypto_fixture.h"
#include "zym2_attributes.h"
#include "zym2_keys.h"

namespace keytest {
namespace {

using hostkdf::host_hkdf;
using hostkdf::host_kbkdf;
using hostkdf::host_kdf;
using hostkdf::host_mac;

// The index is the number given to -hash_type, so the order matters: -hash_type 2 is checked
// against kDigests[2], SHA256.
const char *const kDigests[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

// The tests work by pairs: each command line added to a script has its expected bytes, computed on
// the host, pushed to a list in the same order. After the script has run, derived() reads the
// handles from the screen and value_of() fetches each key for comparison with the entry at the
// same index.
class ShellDerive : public ShellCryptoFixture {
  protected:
    // A token secret key of known value that allows derivation.
    uint64_t known_base(uint32_t type, const Bytes &value) {
        simtest::Tmpl t = cryptotest::known_key_template(type, value.size());
        // The flag has to be in the template before the call below, which is given the template's
        // bytes, size and count.
        t.flag(hsmsim::attrid::kDerive, true);
        uint64_t h = 0;
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        // A failed creation is reported and the caller still goes on with h.
        EXPECT_EQ(Zym2CreateObjectWithTemplateCommon(
                      s_, value.data(), static_cast<uint32_t>(value.size()),
                      static_cast<uint32_t>(t.bytes.size()), t.bytes.data(), t.count, &h, nullptr,
                      nullptr, nullptr),
                  0u);
        return h;
    }
    // The handles the script's derivations printed, in order.
    static std::vector<uint64_t> derived(const std::string &screen) {
        std::vector<uint64_t> out;
        // The space before the line break is part of the printed text, and without it the pattern
        // would match nothing.
        std::regex re("Key is Derived successfully\\. Key Handle : ([0-9]+) \n");
        for (auto it = std::sregex_iterator(screen.begin(), screen.end(), re);
             it != std::sregex_iterator(); ++it)
            out.push_back(std::stoull((*it)[1].str()));
        return out;
    }
    // The value node 0 holds for a key.
    Bytes value_of(uint64_t handle) {
        // Handles are compared on their low 17 bits. A key that isn't on node 0 gives empty bytes,
        // which differ from any non-empty expected value.
        for (const hsmsim::ObjectListing &o : sim_.node(0).objects())
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF)) return o.value;
        return {};
    }
};

TEST_F(ShellDerive, KnownBaseKeyGivesOpenSslsKdfs) {
    Bytes key(32);
    // The bytes run from 0x40 to 0x5F with no repeats, so a shifted or reordered key would change
    // the results.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
    // The same 32 bytes are stored under two key types: the generic secret serves the HMAC and
    // HKDF rows, the AES key the CMAC row.
    const uint64_t generic = known_base(KEY_TYPE_GENERIC_SECRET, key);
    const uint64_t aes = known_base(KEY_TYPE_AES, key);
    const Bytes label = {'l', 'a', 'b'}, context = {0x01, 0x02, 0x03, 0xFE},
                fixed = {0xDE, 0xAD, 0xBE, 0xEF};
    const std::string g = std::to_string(generic), a = std::to_string(aes);
    std::string script;
    std::vector<Bytes> want;
    for (int h = 0; h < 5; ++h) {
        // With -hex the label 6c6162 is the three bytes of "lab" and the context is 01 02 03 fe,
        // the same as the host's label and context.
        script += "deriveSymKey -k " + g + " -t 16 -s 48 -dl h" + std::to_string(h) +
                  " -m 1 -hash_type " + std::to_string(h) + " -c 32 -dkmc 32 -pl 6c6162 -hex" +
                  " -pctx 010203fe\n";
        want.push_back(host_kbkdf("HMAC", key, label, context, {}, 48, kDigests[h]));
        // Without -hex the label and context are taken as text, so "lab" gives the same three
        // bytes as the hex form above.
        script += "deriveSymKey -k " + g + " -t 16 -s 40 -dl k" + std::to_string(h) + " -m 3" +
                  " -hash_type " + std::to_string(h) + " -pl lab -pctx info\n";
        want.push_back(host_hkdf(kDigests[h], key, label, {'i', 'n', 'f', 'o'}, 40));
    }
    script += "deriveSymKey -k " + a +
              " -t 31 -s 32 -dl c1 -m 2 -c 32 -dkmc 32 -hex -pl 6c6162"
              " -pctx 010203fe\n";
    want.push_back(host_kbkdf("CMAC", key, label, context, {}, 32));
    // Neither -m nor -hash_type is given, so this row pins the defaults: the result must equal the
    // HMAC KDF with SHA1. -encinfo supplies the whole fixed input in place of a label and context.
    script += "deriveSymKey -k " + g + " -t 31 -s 24 -dl f1 -c 32 -encinfo deadbeef\n";
    want.push_back(host_kbkdf("HMAC", key, {}, {}, fixed, 24, "SHA1"));
    const std::string screen = shell(script);
    const std::vector<uint64_t> handles = derived(screen);
    // Five hashes with two rows each plus the two single rows make 12. The sizes must agree before
    // handles are matched to expected values by index.
    ASSERT_EQ(handles.size(), want.size()) << screen;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(value_of(handles[i]), want[i]) << i;
    EXPECT_EQ(occurrences(screen, "\n\tZym2DeriveKey returned: 0x00 : " +
                                      std::string(Zym2ResultAsString(0)) + "\n"),
              want.size());
}

// Every DKM length width the shell accepts reaches the node and is used:
// a 16-byte key (L = 128 fits every width) is the first bytes of one
// HMAC-SHA-256 block over [1]_32 || label || 00 || context || [L]_w.
TEST_F(ShellDerive, EachDkmWidthGivesItsLengthField) {
    Bytes key(32, 0x33);
    const std::string g = std::to_string(known_base(KEY_TYPE_GENERIC_SECRET, key));
    const Bytes label = {'l', 'a', 'b'}, context = {'c', 't', 'x'};
    std::string script;
    std::vector<Bytes> want;
    // The host block is put together by hand here instead of by host_kbkdf(), so the test shows
    // exactly where the length field sits and how wide it is.
    for (unsigned w : {8u, 16u, 32u, 64u}) {
        script += "deriveSymKey -k " + g + " -t 16 -s 16 -dl w" + std::to_string(w) +
                  " -m 1 -hash_type 2 -c 32 -dkmc " + std::to_string(w) + " -pl lab -pctx ctx\n";
        // The block counter as four big-endian bytes. It stays at 1 because one SHA-256 output of
        // 32 bytes covers the 16 asked for.
        Bytes in = {0, 0, 0, 1};
        in.insert(in.end(), label.begin(), label.end());
        in.push_back(0);
        in.insert(in.end(), context.begin(), context.end());
        // Writes the length in bits, 16 * 8 = 128, as w / 8 big-endian bytes: width 8 gives 80,
        // width 16 gives 00 80, and width 64 gives seven zeros and then 80. The value is 64 bits
        // wide because the shift goes up to 56, which would be undefined for a 32-bit int.
        for (int shift = static_cast<int>(w) - 8; shift >= 0; shift -= 8)
            in.push_back(static_cast<uint8_t>(uint64_t{16 * 8} >> shift));
        Bytes block = host_mac("SHA256", key, in);
        block.resize(16);
        want.push_back(block);
    }
    const std::string screen = shell(script);
    const std::vector<uint64_t> handles = derived(screen);
    ASSERT_EQ(handles.size(), want.size()) << screen;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(value_of(handles[i]), want[i]) << i;
}

TEST_F(ShellDerive, EcdhFormsGiveOpenSslsKdfs) {
    const Bytes label = {'l', 'a', 'b'}, context = {'c', 't', 'x'};
    // The same 16 bytes that the -mackey options below spell in hex, so the two have to be changed
    // together.
    const Bytes mac_key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int nid : {NID_X9_62_prime256v1, NID_X25519}) {
        SCOPED_TRACE(OBJ_nid2sn(nid));
        KeyGenArgs p = pair(s_, KEY_TYPE_EC, static_cast<uint32_t>(nid));
        // Derivation is allowed on the private half, the one the commands name with -k, and must
        // be set before the pair is generated.
        p.private_attrs.derive = 1;
        auto [pub, priv] = generate_pair(p);
        ASSERT_NE(priv, 0u);
        EVP_PKEY *host =
            nid == NID_X25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519") : EVP_EC_gen("P-256");
        ASSERT_NE(host, nullptr);
        const std::string pem = dir_.file("peer.pem");
        FILE *f = std::fopen(pem.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_PUBKEY(f, host);
        std::fclose(f);
        // The host combines its own private key with the HSM's public value, while the node
        // combines its private key with the peer file. Both sides reach the same secret, so the
        // host can work out every expected key from z.
        const Bytes z = hostkdf::host_shared_secret(host, value_of(pub));
        EVP_PKEY_free(host);
        // Both curves give a 32-byte secret. The check also guards the 24-byte range taken from z
        // below.
        ASSERT_EQ(z.size(), 32u);
        const std::string base =
            "deriveSymKey -k " + std::to_string(priv) + " -t 31 -s 24 -pk " + pem + " -dl e";
        // For -m 8 no KDF runs: the key is simply the first 24 of the secret's 32 bytes.
        std::string script = base + " -m 8\n";
        std::vector<Bytes> want = {Bytes(z.begin(), z.begin() + 24)};
        for (int h = 0; h < 5; ++h) {
            const std::string ht = " -hash_type " + std::to_string(h);
            script += base + " -m 9" + ht + " -c 32 -dkmc 32 -pl lab -pctx ctx\n";
            want.push_back(host_kbkdf("HMAC", z, label, context, {}, 24, kDigests[h]));
            script += base + " -m 11" + ht + " -pl lab -pctx ctx\n";
            want.push_back(host_hkdf(kDigests[h], z, label, context, 24));
            script += base + " -m 12" + ht + " -pl lab\n";
            want.push_back(host_kdf("X963KDF", kDigests[h], z, {}, label, 24));
            script +=
                base + " -m 13" + ht +
                " -c 32 -dkmc 32 -pl lab -pctx ctx -mackey 000102030405060708090a0b0c0d0e0f\n";
            // A two-step derivation: z is first put through a MAC under mac_key, and the result,
            // not z itself, is the key of the counter KDF. The same hash serves both steps.
            want.push_back(host_kbkdf("HMAC", host_mac(kDigests[h], mac_key, z), label, context, {},
                                      24, kDigests[h]));
        }
        // This form takes no -hash_type, so it runs once per curve, outside the hash loop. Each
        // curve then has 1 + 5 * 4 + 1 = 22 derivations.
        script += base +
                  " -m 14 -c 32 -dkmc 32 -pl lab -pctx ctx -mackey "
                  "000102030405060708090a0b0c0d0e0f\n";
        want.push_back(host_kbkdf("CMAC", host_mac("", mac_key, z), label, context, {}, 24));
        const std::string screen = shell(script);
        const std::vector<uint64_t> handles = derived(screen);
        ASSERT_EQ(handles.size(), want.size()) << screen;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(value_of(handles[i]), want[i]) << i;
    }
}

TEST_F(ShellDerive, NonExtractableAndAttested) {
    const uint64_t base = known_base(KEY_TYPE_GENERIC_SECRET, Bytes(32, 7));
    const std::string b = std::to_string(base);
    // The two rows differ in -ex and in -attest, so the first handle must be the non-extractable
    // key and the second the extractable, attested one.
    const std::string screen =
        shell("deriveSymKey -k " + b + " -t 31 -s 16 -dl n -c 8 -ex 0\n" + "deriveSymKey -k " + b +
              " -t 31 -s 16 -dl x -c 8 -ex 1 -attest\n");
    const std::vector<uint64_t> handles = derived(screen);
    ASSERT_EQ(handles.size(), 2u) << screen;
    EXPECT_EQ(text_attribute(s_, handles[0], OBJ_ATTR_EXTRACTABLE), "0");
    EXPECT_EQ(text_attribute(s_, handles[1], OBJ_ATTR_EXTRACTABLE), "1");
    EXPECT_EQ(occurrences(screen, "Zym2DeriveKey returned: 0x00"), 2u) << screen;
    // This is the status of a failed attestation check, so its absence covers the row with
    // -attest.
    EXPECT_EQ(screen.find("Zym2DeriveKey returned: 0x44400119"), std::string::npos);
}

// A derive answer whose attested bytes were changed on the way fails the
// attestation check: the key is made, the status is 0x44400119.
TEST_F(ShellDerive, AttestationFailsOnAChangedAnswer) {
    const uint64_t base = known_base(KEY_TYPE_GENERIC_SECRET, Bytes(32, 9));
    hsmsim::AnswerFault flip;
    flip.command = hsmsim::CommandKey{'V', 69};
    // The patch replaces a byte of the answer itself, so the node's work is unaffected and only
    // what the client receives is changed.
    flip.patches = {{30, {0xEE}}};
    flip.times = -1;
    // Every node gets the fault, so the outcome doesn't depend on which one answers.
    for (uint32_t n = 0; n < 3; ++n) sim_.node(n).faults().add(flip);
    const std::string screen =
        shell("deriveSymKey -k " + std::to_string(base) + " -t 31 -s 16 -dl y -c 8 -attest\n", 1);
    for (uint32_t n = 0; n < 3; ++n) sim_.node(n).faults().clear();
    // The success line and the handle are still printed, because the key already exists by the
    // time the answer is checked.
    EXPECT_NE(screen.find("Key is Derived successfully"), std::string::npos) << screen;
    EXPECT_EQ(derived(screen).size(), 1u);
}

// The KDF parameters a node received, as the log's "derive" notes carry
// them, since `before` notes had been logged.
std::vector<std::string> derive_notes(hsmsim::Simulator &sim, size_t before) {
    std::vector<std::string> out;
    // rfind with position 0 tests for a prefix, so other actions in the log are skipped. The count
    // in before is therefore a count of derive notes, not of log entries; callers get it from
    // derive_notes(sim, 0).size().
    for (const hsmsim::Observation &o : sim.log().select(hsmsim::ObsKind::Acted))
        if (o.note.rfind("derive mechanism ", 0) == 0) out.push_back(o.note);
    // The min keeps the start within the list, so a count larger than the number of notes gives an
    // empty result and not an iterator past the end.
    return std::vector<std::string>(out.begin() + static_cast<long>(std::min(before, out.size())),
                                    out.end());
}

// Two lowercase digits per byte, leading zero kept, to compare directly with the log's text: 0x0A
// gives "0a".
std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// The n low bytes of v, highest first: be(4, 4) is 00 00 00 04. Bits above 8 * n are dropped, and
// n may be at most 8, the width of v.
Bytes be(uint64_t v, int n) {
    Bytes b;
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The note for one request: the mechanism word, then the parameters: 1 and
// seven zeros, the counter width (u64), format 1 (u32), 1 and three zeros,
// the DKM length width (u64), the u32 4 twice, the counter offset (u32),
// then the items {u32 type, u32 length, bytes} given, in the order the
// caller lists them (3 fixed input, 1 label, 2 context, 6 MAC key, 5 peer).
std::string block_note(uint32_t word, uint64_t counter, uint64_t dkm,
                       const std::vector<std::pair<uint32_t, Bytes>> &items) {
    // The fixed part is 8 + 8 + 4 + 4 + 8 + 4 + 4 + 4 = 44 bytes, and each item adds 8 plus its
    // length. A 3-byte label and a 4-byte context thus give 44 + 11 + 12 = 67 bytes.
    Bytes p = {1, 0, 0, 0, 0, 0, 0, 0};
    for (const Bytes &part :
         {be(counter, 8), be(1, 4), Bytes{1, 0, 0, 0}, be(dkm, 8), be(4, 4), be(4, 4), be(0, 4)})
        p.insert(p.end(), part.begin(), part.end());
    for (const auto &[type, value] : items) {
        for (const Bytes &part : {be(type, 4), be(value.size(), 4), value})
            p.insert(p.end(), part.begin(), part.end());
    }
    return "derive mechanism " + hex(be(word, 4)) + " parameters " + hex(p);
}

// Takes the characters without the terminating zero, which would otherwise be counted in an item's
// length.
Bytes text(const char *t) {
    return Bytes(t, t + std::strlen(t));
}

// One option set per mechanism: the block each node received equals, byte
// for byte, the one written from the layout by hand; peers as an
// uncompressed P-256 point, a raw X25519 key, and an FRP256v1 file taken raw.
TEST_F(ShellDerive, ParameterBlockByteForByte) {
    const std::string g = std::to_string(known_base(KEY_TYPE_GENERIC_SECRET, Bytes(32, 0x21)));
    const std::string aes = std::to_string(known_base(KEY_TYPE_AES, Bytes(32, 0x22)));
    KeyGenArgs ec_args = pair(s_, KEY_TYPE_EC, NID_X9_62_prime256v1);
    ec_args.private_attrs.derive = 1;
    const std::string ec = std::to_string(generate_pair(ec_args).second);
    KeyGenArgs x_args = pair(s_, KEY_TYPE_EC, NID_X25519);
    x_args.private_attrs.derive = 1;
    const std::string x = std::to_string(generate_pair(x_args).second);
    EVP_PKEY *ec_peer = EVP_EC_gen("P-256");
    EVP_PKEY *x_peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    ASSERT_TRUE(ec_peer && x_peer);
    // An uncompressed P-256 point is the byte 04 and two 32-byte coordinates, 65 bytes in all; a
    // raw X25519 public key is 32.
    Bytes point(65), raw(32);
    size_t len = point.size();
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec_peer, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              point.data(), point.size(), &len),
              1);
    // For the raw key, len is read as the buffer size and then overwritten with the length
    // written, so it has to be set again after the call above.
    len = raw.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(x_peer, raw.data(), &len), 1);
    const std::string ec_pem = dir_.file("ec.pem"), x_pem = dir_.file("x.pem");
    // The commands read the peers from these PEM files, while the expected notes use the bytes
    // taken above. Once both exist the host keys can be freed, since no shared secret is computed
    // in this test.
    for (auto [path, key] : {std::pair{ec_pem, ec_peer}, std::pair{x_pem, x_peer}}) {
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_PUBKEY(f, key);
        std::fclose(f);
    }
    EVP_PKEY_free(ec_peer);
    EVP_PKEY_free(x_peer);
    const Bytes mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // In these rows the mechanism word is 0x80000000 plus the -m number shifted left by 27, with a
    // hash number in the low bits: -hash_type 1 to 4 gives 5 to 8. For -m 13 -hash_type 4 that is
    // 0x80000000 + 0x68000000 + 8 = 0xE8000008. The HMAC-based rows without -hash_type carry 2,
    // and a width left out of the line is sent as 0.
    const struct {
        std::string line;
        // Compared as one string, so the order of the items counts too: label, context, MAC key,
        // peer.
        std::string note;
    } rows[] = {
        {"-k " + g + " -m 1 -hash_type 2 -c 32 -dkmc 32 -hex -pl 6c6162 -pctx 010203fe",
         block_note(0x88000006, 32, 32, {{1, text("lab")}, {2, {1, 2, 3, 0xFE}}})},
        {"-k " + aes + " -m 2 -c 16 -encinfo deadbeef",
         block_note(0x90000000, 16, 0, {{3, {0xDE, 0xAD, 0xBE, 0xEF}}})},
        {"-k " + g + " -m 3 -pl salt -pctx info",
         block_note(0x98000002, 0, 0, {{1, text("salt")}, {2, text("info")}})},
        {"-k " + ec + " -m 8 -pk " + ec_pem, block_note(0xC0000000, 0, 0, {{5, point}})},
        {"-k " + x + " -m 9 -c 8 -dkmc 16 -pl lab -pk " + x_pem,
         block_note(0xC8000002, 8, 16, {{1, text("lab")}, {5, raw}})},
        {"-k " + ec + " -m 11 -hash_type 3 -encinfo 0a0b -pk " + ec_pem,
         block_note(0xD8000007, 0, 0, {{3, {0x0A, 0x0B}}, {5, point}})},
        {"-k " + ec + " -m 12 -hash_type 1 -pl lab -pk " + ec_pem,
         block_note(0xE0000005, 0, 0, {{1, text("lab")}, {5, point}})},
        {"-k " + ec +
             " -m 13 -hash_type 4 -c 24 -dkmc 64 -pl a -pctx b -mackey "
             "00112233445566778899aabbccddeeff"
             " -pk " +
             ec_pem,
         block_note(0xE8000008, 24, 64, {{1, text("a")}, {2, text("b")}, {6, mac}, {5, point}})},
        {"-k " + ec + " -m 14 -c 32 -mackey 00112233445566778899aabbccddeeff -pk " + ec_pem,
         block_note(0xF0000000, 32, 0, {{6, mac}, {5, point}})},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        // The log keeps growing across rows, so the count taken before the command separates this
        // row's notes from the earlier ones.
        const size_t before = derive_notes(sim_, 0).size();
        const std::string screen = shell("deriveSymKey -t 31 -s 16 -dl d " + row.line + "\n");
        const std::vector<std::string> notes = derive_notes(sim_, before);
        // Without this check a request that reached no node would leave the loop below with
        // nothing to compare, and the row would pass.
        ASSERT_FALSE(notes.empty()) << screen;
        for (const std::string &n : notes) EXPECT_EQ(n, row.note);
    }
}

// An FRP256v1 base key (curve 65535) takes the -pk file's bytes as they
// are, whatever they hold: they reach the node unchanged as the peer item.
TEST_F(ShellDerive, FrpPeerFileGoesRaw) {
    const Bytes scalar(32, 0x5C);
    Bytes peer(65);
    // As long as an uncompressed point, but the bytes run from 0x30 to 0x70 and so lack the
    // leading 04. Nothing that expects an encoded point or a PEM file would accept them.
    for (size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<uint8_t>(0x30 + i);
    put("frp", scalar);
    const std::string peer_file = put("peer.raw", peer);
    const std::string screen =
        shell("importPrivateKey -l frp -f " + dir_.file("frp") + " -w 4 -frp\n");
    std::regex re("Private Key Imported\\.  Key Handle: ([0-9]+)");
    // The match refers into the string it searched, so screen must stay alive and unchanged until
    // m[1] is read for the derive command.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen, m, re)) << screen;
    // Taken after the import, just before the derive command, so only notes from that command are
    // compared.
    const size_t before = derive_notes(sim_, 0).size();
    const std::string derive = shell(
        "deriveSymKey -t 31 -s 16 -dl f -k " + m[1].str() + " -m 8 -pk " + peer_file + "\n", 1);
    const std::vector<std::string> notes = derive_notes(sim_, before);
    ASSERT_FALSE(notes.empty()) << derive;
    // The check is on the request each node logged, with the peer bytes as its only item; whether
    // a key came of it is not examined.
    for (const std::string &n : notes) EXPECT_EQ(n, block_note(0xC0000000, 0, 0, {{5, peer}}));
    EXPECT_EQ(derive.find("unable to read public key"), std::string::npos) << derive;
}

}  // namespace
}  // namespace keytest

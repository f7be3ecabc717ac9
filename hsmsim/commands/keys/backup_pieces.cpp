// Sealing and opening of backup pieces, the precursor MAC and the backup
// hash. Loop thread only.
#include "backup_pieces.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "key_ops.h"

namespace hsmsim {

namespace {
// A piece is 8 head bytes, a 12-byte nonce, then the ciphertext and its 16-byte tag, so the
// smallest is 36 bytes.
constexpr size_t kSealHead = 8, kNonce = 12, kTag = 16, kNameField = 32, kPasswordField = 32;
}  // namespace

SecretBytes backup_key(const CommandCtx &ctx) {
    return SecretBytes(ctx.cfg.keys.backup_key.begin(), ctx.cfg.keys.backup_key.end());
}

// primary counts from 1, so primary 1 picks kbk[0]. A missing key is made on first use and kept in
// the state, so later pieces use the same one while primary is unchanged.
const SecretBytes &primary_kbk(BackupState &b) {
    SecretBytes &k = b.kbk[b.primary - 1];
    if (k.empty()) {
        k.resize(32);
        RAND_bytes(k.data(), static_cast<int>(k.size()));
    }
    return k;
}

// The 8 head bytes go in as additional authenticated data: kind and flags stay readable without
// the key, yet changing either makes the piece fail to open. out is written only on success.
bool seal(const SecretBytes &key, uint8_t kind, uint8_t flags, const SecretBytes &plain,
          Sealed *out) {
    Sealed head(kSealHead + kNonce, 0);
    std::memcpy(head.data(), "AWBK", 4);
    head[4] = kind;
    head[5] = flags;
    // GCM needs a fresh nonce for each seal under one key; a repeat would leak relations between
    // plaintexts.
    if (RAND_bytes(head.data() + kSealHead, kNonce) != 1) return false;
    Sealed aad(head.begin(), head.begin() + kSealHead), sealed;
    if (!gcm_seal(key, head.data() + kSealHead, aad, plain, &sealed)) return false;
    *out = head;
    out->insert(out->end(), sealed.begin(), sealed.end());
    return true;
}

// The length test comes first so that the reads of p stay in bounds. No key is used, so the flags
// are proven only once unseal has opened the piece.
bool piece_flags(const uint8_t *p, size_t len, uint8_t kind, uint8_t *flags) {
    if (len < kSealHead + kNonce + kTag || std::memcmp(p, "AWBK", 4) != 0 || p[4] != kind)
        return false;
    *flags = p[5];
    return true;
}

bool unseal(const SecretBytes &key, uint8_t kind, const uint8_t *p, size_t len,
            SecretBytes *plain) {
    uint8_t flags = 0;
    if (!piece_flags(p, len, kind, &flags)) return false;
    Sealed aad(p, p + kSealHead);
    return gcm_open(key, p + kSealHead, aad, p + kSealHead + kNonce, len - kSealHead - kNonce,
                    plain);
}

// The MAC covers the bytes before kPrecursorMacAt, so the caller must have filled them first, as
// make_precursor does.
void precursor_mac(const CommandCtx &ctx, const uint8_t *precursor, uint8_t mac[32]) {
    SecretBytes key = backup_key(ctx);
    unsigned int n = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), precursor, kPrecursorMacAt, mac,
         &n);
}

// Digests the pieces in list order, then MACs that digest with the backup key, so the order of the
// pieces matters. If a digest step fails, HMAC is not run and out stays unwritten.
bool backup_hash(const CommandCtx &ctx, const std::vector<BackupPiece> &pieces,
                 uint8_t out[kBackupHashLen]) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    for (const BackupPiece &p : pieces)
        ok = ok && EVP_DigestUpdate(md, p.bytes.data(), p.bytes.size()) == 1;
    uint8_t digest[32];
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(md, digest, &n) == 1;
    EVP_MD_CTX_free(md);
    SecretBytes key = backup_key(ctx);
    unsigned int m = kBackupHashLen;
    return ok && HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), digest, n, out, &m);
}

// A configuration's plain form: u32 login failure limit, u32 policy, u32
// key store size, u32 SSL contexts, u8 accelerators, u8 approval byte,
// zero padding.
SecretBytes config_plain(const Partition &p) {
    SecretBytes plain(kConfigPlain, 0);
    put_be32(plain.data(), p.login_fail_limit);
    put_be32(plain.data() + 4, p.settings.policy);
    put_be32(plain.data() + 8, p.settings.key_store_size);
    put_be32(plain.data() + 12, p.settings.ssl_contexts);
    plain[16] = p.settings.accelerators;
    plain[17] = p.settings.approval;
    return plain;
}

// Reads the offsets config_plain writes without testing the length, so plain must hold at least 18
// bytes. The checks precede the first write: a refused configuration leaves the partition as it
// was.
bool apply_config(const SecretBytes &plain, Partition *p) {
    uint32_t limit = get_be32(plain.data()), keys = get_be32(plain.data() + 8),
             ssl = get_be32(plain.data() + 12);
    if (limit < 1 || limit > 20 || keys == 0 || ssl == 0 || plain[16] == 0) return false;
    p->login_fail_limit = limit;
    p->settings.policy = get_be32(plain.data() + 4);
    p->settings.key_store_size = keys;
    p->settings.ssl_contexts = ssl;
    p->settings.accelerators = plain[16];
    p->settings.approval = plain[17];
    return true;
}

// A user record's plain form: u16 id, u32 type, u8 flags (bit 0 two
// factors, bit 1 public key, bit 2 locked), the name and the password
// (each a length byte and a 32-byte field), zero padding.
SecretBytes user_plain(const User &u) {
    SecretBytes p(kUserPlain, 0);
    p[0] = static_cast<uint8_t>(u.spec.id >> 8);
    p[1] = static_cast<uint8_t>(u.spec.id);
    put_be32(p.data() + 2, u.spec.type);
    p[6] =
        static_cast<uint8_t>((u.spec.two_factor ? 1 : 0) | (u.pubkey ? 2 : 0) | (u.locked ? 4 : 0));
    // A longer name is cut to its field and the length byte holds the cut length: 40 bytes become
    // 32, at offsets 8 to 39.
    size_t n = std::min(u.spec.name.size(), kNameField);
    p[7] = static_cast<uint8_t>(n);
    std::memcpy(p.data() + 8, u.spec.name.data(), n);
    size_t w = std::min(u.spec.password.size(), kPasswordField);
    p[40] = static_cast<uint8_t>(w);
    std::memcpy(p.data() + 41, u.spec.password.data(), w);
    return p;
}

bool user_from_plain(const SecretBytes &p, User *u) {
    // The length bytes are bounded before they size the copies below. An empty name is refused, an
    // empty password is not.
    if (p.size() != kUserPlain || p[7] == 0 || p[7] > kNameField || p[40] > kPasswordField)
        return false;
    u->spec.id = static_cast<uint16_t>((p[0] << 8) | p[1]);
    u->spec.type = get_be32(p.data() + 2);
    u->spec.two_factor = p[6] & 1;
    u->pubkey = p[6] & 2;
    u->locked = p[6] & 4;
    u->spec.name.assign(reinterpret_cast<const char *>(p.data() + 8), p[7]);
    u->spec.password.assign(reinterpret_cast<const char *>(p.data() + 41), p[40]);
    // u is already filled when this test fails, so the caller must drop it on false. Id 0 would
    // collide with what user_id() gives for no user.
    return u->spec.id != 0 && u->spec.type <= kUserPRECO;
}

}  // namespace hsmsim

// The TLS offload family on a context, keyed by the major code (the minor
// flags above the DMA bit are read here): the RSA key exchange (5 for
// encrypted pre-masters of 64-128 bytes, 3 above; class 3), the other key
// exchanges (0x0a), the Finished pair (0x0b), resumption (0x0c), records
// (0x0d) and ECDH (0x15), of class 1. Everything is computed with OpenSSL
// (engine/tls_session.h) so that a host TLS stack can check it. Handlers
// run on the node's loop thread; a context's requests serialise under its
// record's lock.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "engine_request.h"
#include "key_ops.h"
#include "tls_session.h"

namespace hsmsim {

namespace {

constexpr uint16_t kTlsClassData = 1, kTlsClassKey = 3;
constexpr uint16_t kMinorPreMaster = 0x1000, kMinorFull = 0x2000, kMinorMaster = 0x4000;
constexpr uint16_t kDecryptBit = 0x80, kTlsMajorMask = 0x7F;
constexpr uint64_t kKeyHandleBit = 1ull << 49;
constexpr uint64_t kStateOffsetMask = 0x3FF;
constexpr size_t kTlsRandomLen = 32, kMasterLen = 48, kSeqLen = 8, kSplitVerifyLen = 36;
constexpr size_t kDefaultPreMaster = 48;
constexpr uint8_t kHandshakeType = 22, kFirstContentType = 20;

// The parameter word: hash in bits 0-1 (with bit 2 for types 4-7), cipher
// in bits 3-6, the version as bits 12-13 × 1024 plus bit 2, bits 14-15 the
// hash ÷ 4 above version 2048; bits 8-10 the Finished outputs given (bits
// 8-11: a record's padding blocks, a verification's PRF hash). Bit 2 is
// read as the version's unless the hash must own it; `guessed` says so,
// and a frame that then does not fit is a version this HSM does not serve.
struct TlsWord {
    TlsSuite suite;
    bool guessed = false;
    uint16_t finished = 0;
    uint32_t upper = 0;
    uint32_t frame_status() const { return guessed ? kHsmUnsupportedOpcode : kHsmInvalidInput; }
};

TlsWord read_word(uint16_t p) {
    TlsWord w;
    const uint32_t wide = p >> 14, high = (p >> 12) & 3, bit2 = (p >> 2) & 1, low = p & 3;
    w.suite.cipher = (p >> 3) & 0xF;
    w.finished = p & 0x700;
    w.upper = (p >> 8) & 0xF;
    if (wide == 1) {
        w.suite = {high * 1024 + 1, w.suite.cipher, 4 | low};
        w.guessed = true;
    } else if (wide) {
        w.suite.hash = 0;  // types 8-11 share bit 3 with the cipher: not served
    } else if (!bit2) {
        w.suite = {high * 1024, w.suite.cipher, low};
    } else if (low == 0) {
        w.suite = {high * 1024, w.suite.cipher, 4};
    } else {
        // Version 1 and the even versions above it are not served: the
        // other reading is the only one that could be.
        w.suite = high == 0 ? TlsSuite{0, w.suite.cipher, 4 | low}
                            : TlsSuite{high * 1024 + 1, w.suite.cipher, low};
        w.guessed = true;
    }
    return w;
}

// The caller and the word of a request of the family: false with `a`
// answered (the frame checks, 0x07 for what is not served).
bool tls_request(CommandCtx &ctx, const Request &req, Answer &a, uint16_t req_class, KeyCaller *c,
                 TlsWord *w) {
    if (!engine_caller(ctx, req, a, req_class, c)) return false;
    *w = read_word(req.view.param1);
    if (tls_served(w->suite)) return true;
    engine_fail(a, kHsmUnsupportedOpcode);
    return false;
}

// The record state of both directions as a request sends it (versions 2
// and above): sequence number and explicit IV.
struct RecordIn {
    const uint8_t *seq = nullptr, *iv = nullptr;
    uint64_t seq_value() const { return seq ? get_be64(seq) : 0; }
};

bool read_states(EngineInput &in, const TlsSuite &s, RecordIn d[2]) {
    if (s.version < 2) return true;
    const size_t iv = tls_explicit_iv(s);
    for (int i = 0; i < 2; ++i)
        if (!(d[i].seq = in.take(kSeqLen)) || !(d[i].iv = in.take(iv))) return false;
    return true;
}

// The messages: every byte left.
void take_rest(EngineInput &in, EngineBytes *out) {
    const size_t n = in.left();
    const uint8_t *p = in.take(n);
    if (n) out->assign(p, p + n);
}

struct Hello {
    const uint8_t *client_random = nullptr, *server_random = nullptr;
    EngineBytes messages;
};

bool read_hello(EngineInput &in, Hello *h) {
    if (!(h->client_random = in.take(kTlsRandomLen)) ||
        !(h->server_random = in.take(kTlsRandomLen)))
        return false;
    take_rest(in, &h->messages);
    return true;
}

// The Finished outputs a word asks for and their lengths.
struct FinishedPlan {
    bool first_plain, second_sealed, four;
    size_t plain, sealed;  // D, and E with the explicit IV
    size_t total() const {
        size_t n = first_plain ? plain : sealed;
        n += second_sealed ? sealed : plain;
        return n + (four ? 2 * plain : 0);
    }
};

FinishedPlan plan_of(const TlsWord &w) {
    FinishedPlan f;
    f.four = w.finished == 0x700;
    f.first_plain = (w.finished & 0x100) && !f.four;
    f.second_sealed = !(w.finished & 0x200) || f.four;
    f.plain = kTlsFinishedLen;
    f.sealed = tls_sealed_length(w.suite, kTlsFinishedLen, 0) + tls_explicit_iv(w.suite);
    return f;
}

// Both Finished messages, the server's covering the client's (resumption:
// the client's covering the server's), and the outputs in their order.
uint32_t finished_answer(const TlsWord &w, const char *digest, TlsRecordState &st,
                         const RecordIn d[2], const EngineBytes &messages, bool resume,
                         Bytes *out) {
    const FinishedPlan f = plan_of(w);
    uint8_t client[kTlsFinishedLen], server[kTlsFinishedLen];
    EngineBytes covered = messages;
    uint8_t *earlier = resume ? server : client, *later = resume ? client : server;
    if (uint32_t rc = tls_finished(
            digest, st.master, resume ? "server finished" : "client finished", messages, earlier))
        return rc;
    covered.insert(covered.end(), earlier, earlier + kTlsFinishedLen);
    if (uint32_t rc = tls_finished(digest, st.master,
                                   resume ? "client finished" : "server finished", covered, later))
        return rc;
    EngineBytes sealed;
    if (f.first_plain) {
        out->insert(out->end(), client, client + kTlsFinishedLen);
    } else {
        if (uint32_t rc =
                tls_seal(w.suite, st.client_write, d[0].seq_value(), d[0].iv, kHandshakeType,
                         client, kTlsFinishedLen, f.sealed - tls_explicit_iv(w.suite), &sealed))
            return rc;
        out->insert(out->end(), sealed.begin(), sealed.end());
    }
    if (f.second_sealed) {
        if (uint32_t rc =
                tls_seal(w.suite, st.server_write, d[1].seq_value(), d[1].iv, kHandshakeType,
                         server, kTlsFinishedLen, f.sealed - tls_explicit_iv(w.suite), &sealed))
            return rc;
        out->insert(out->end(), sealed.begin(), sealed.end());
        if (f.four) {
            out->insert(out->end(), client, client + kTlsFinishedLen);
            out->insert(out->end(), server, server + kTlsFinishedLen);
        }
    } else {
        out->insert(out->end(), server, server + kTlsFinishedLen);
    }
    return 0;
}

// The rest of a full handshake once the pre-master is known: keys into
// the context, the master secret when asked, the Finished outputs.
void full_handshake(CommandCtx &ctx, const Request &req, Answer &a, const TlsWord &w,
                    const RecordIn d[2], const SecretBytes &pre_master, EngineInput &in) {
    const RequestView &v = req.view;
    Hello h;
    const bool master = v.opcode & kMinorMaster;
    if (!read_hello(in, &h) || v.rlen != (master ? kMasterLen : 0) + plan_of(w).total())
        return engine_fail(a, w.frame_status());
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    const char *digest = tls_prf_digest(w.suite.version, w.suite.hash);
    if (uint32_t rc = tls_establish(w.suite, digest, pre_master.data(), pre_master.size(),
                                    h.client_random, h.server_random, &e->tls))
        return engine_fail(a, rc);
    Bytes out;
    if (master) out.assign(e->tls.master.begin(), e->tls.master.end());
    if (uint32_t rc = finished_answer(w, digest, e->tls, d, h.messages, false, &out))
        return engine_fail(a, rc);
    a.data = std::move(out);
}

// A verification: the initial hash values above version 2048, the hello,
// then the master secret when asked and PRF(master, "client finished",
// hash) at 36 bytes (split PRF) or the PRF hash's length.
void verify_handshake(CommandCtx &ctx, const Request &req, Answer &a, const TlsWord &w,
                      const SecretBytes &pre_master, EngineInput &in, bool master,
                      const Bytes &prefix = {}) {
    const RequestView &v = req.view;
    const uint32_t prf = w.suite.version > 2048 ? w.upper : 0;
    const char *digest = tls_prf_digest(w.suite.version, prf);
    EVP_MD *md = EVP_MD_fetch(engine_libctx(), digest, nullptr);
    const size_t len = w.suite.version > 2048 ? static_cast<size_t>(md ? EVP_MD_get_size(md) : 0)
                                              : kSplitVerifyLen;
    EVP_MD_free(md);
    Hello h;
    if (!read_hello(in, &h) || len == 0 ||
        v.rlen != prefix.size() + (master ? kMasterLen : 0) + len)
        return engine_fail(a, w.frame_status());
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    EngineBytes hash;
    SecretBytes verify;
    uint32_t rc = tls_establish(w.suite, digest, pre_master.data(), pre_master.size(),
                                h.client_random, h.server_random, &e->tls);
    if (!rc) rc = tls_handshake_hash(digest, h.messages, &hash);
    if (!rc)
        rc = tls_prf(digest, e->tls.master.data(), e->tls.master.size(), "client finished", hash,
                     len, &verify);
    if (rc) return engine_fail(a, rc);
    a.data = prefix;
    if (master) a.data.insert(a.data.end(), e->tls.master.begin(), e->tls.master.end());
    a.data.insert(a.data.end(), verify.begin(), verify.end());
}

// The initial hash values a verification sends above version 2048.
bool take_verify_ivs(CommandCtx &ctx, EngineInput &in, const TlsWord &w, Answer &a) {
    if (w.suite.version <= 2048) return true;
    if (w.upper > 3 && !take_initial_value(ctx, in, w.upper, a)) return false;
    return w.suite.hash <= 3 || w.suite.hash == w.upper ||
           take_initial_value(ctx, in, w.suite.hash, a);
}

// The pre-master in an RSA block, decrypted as TLS does: a block that is
// not sound gives a random pre-master and no error (RFC 5246 7.4.7.1).
uint32_t rsa_pre_master(const KeyObject &k, uint32_t version, const uint8_t *block, size_t len,
                        SecretBytes *out) {
    unsigned int client = version == 0 ? 0x0301 : version == 1025 ? 0x0302 : 0x0303;
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k.pkey.get(), nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION, &client),
        OSSL_PARAM_construct_end()};
    out->assign(kMasterLen, 0);
    size_t n = out->size();
    bool ok = c && EVP_PKEY_decrypt_init(c) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_WITH_TLS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_params(c, params) == 1 &&
              EVP_PKEY_decrypt(c, out->data(), &n, block, len) == 1 && n == kMasterLen;
    EVP_PKEY_CTX_free(c);
    return ok ? 0 : kHsmInternal;
}

// 5 and 3: the state (full handshakes), the key handle (bit 49 cleared),
// the encrypted pre-master of the key's size, the initial hash value(s),
// the hello.
void rsa_exchange(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    TlsWord w;
    if (!tls_request(ctx, req, a, kTlsClassKey, &c, &w)) return;
    const RequestView &v = req.view;
    const bool full = v.opcode & kMinorFull;
    EngineInput in(req.data);
    RecordIn d[2];
    uint64_t handle = 0;
    if ((full && !read_states(in, w.suite, d)) || !in.take_be64(&handle))
        return engine_fail(a, w.frame_status());
    KeyObject *k = engine_object(ctx, c, handle & ~kKeyHandleBit, a);
    if (!k) return;
    if (k->key_class != kClassPrivate || k->key_type != kTypeRsa || !k->pkey)
        return engine_fail(a, kHsmKeyNotValid);
    const size_t n = static_cast<size_t>(EVP_PKEY_get_size(k->pkey.get()));
    const uint8_t *block = in.take(n);
    if (!block || ((v.opcode & kTlsMajorMask) == 5) != (n <= 128))
        return engine_fail(a, w.frame_status());
    if (full ? !take_initial_value(ctx, in, w.suite.hash, a) : !take_verify_ivs(ctx, in, w, a))
        return;
    SecretBytes pre_master;
    if (uint32_t rc = rsa_pre_master(*k, w.suite.version, block, n, &pre_master))
        return engine_fail(a, rc);
    if (full) return full_handshake(ctx, req, a, w, d, pre_master, in);
    verify_handshake(ctx, req, a, w, pre_master, in, v.opcode & kMinorMaster);
}

// A given pre-master: two halves, each padded to 8 (up to version 2048),
// or the whole padded to 8. Its length is the second parameter word's
// (bits 0-13); where the request has none, 48 bytes.
bool take_pre_master(EngineInput &in, const TlsWord &w, uint16_t param2, SecretBytes *out) {
    const size_t len = param2 & 0x3FFF ? param2 & 0x3FFF : kDefaultPreMaster;
    if (w.suite.version > 2048) {
        const uint8_t *p = in.take(rounded8(len));
        if (p) out->assign(p, p + len);
        return p != nullptr;
    }
    const size_t half = (len + 1) / 2;
    const uint8_t *first = in.take(rounded8(half)), *last = in.take(rounded8(half));
    if (!first || !last) return false;
    out->assign(first, first + half);
    out->insert(out->end(), last + (len % 2), last + half);
    return true;
}

// 0x0a: the state (full handshakes), the initial hash value(s), the
// pre-master when given (minor 0x10), else the one the context holds.
void other_exchange(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    TlsWord w;
    if (!tls_request(ctx, req, a, kTlsClassData, &c, &w)) return;
    const RequestView &v = req.view;
    const bool full = v.opcode & kMinorFull;
    EngineInput in(req.data);
    RecordIn d[2];
    if (full && !read_states(in, w.suite, d)) return engine_fail(a, w.frame_status());
    if (full ? !take_initial_value(ctx, in, w.suite.hash, a) : !take_verify_ivs(ctx, in, w, a))
        return;
    SecretBytes pre_master;
    if (v.opcode & kMinorPreMaster) {
        if (!take_pre_master(in, w, full ? v.param2 : 0, &pre_master))
            return engine_fail(a, w.frame_status());
    } else if (const SecretBytes *held = ctx.state.context_secret(v.context)) {
        pre_master = *held;
    } else {
        return engine_fail(a, kHsmBadState);
    }
    if (full) return full_handshake(ctx, req, a, w, d, pre_master, in);
    verify_handshake(ctx, req, a, w, pre_master, in, v.opcode & kMinorMaster);
}

// 0x0b and 0x0c: the Finished pair on the context's master secret (0x0c:
// a given one, minor 0x40, and the key block from the hello again).
void finished_pair(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    TlsWord w;
    if (!tls_request(ctx, req, a, kTlsClassData, &c, &w)) return;
    const RequestView &v = req.view;
    const bool resume = (v.opcode & kTlsMajorMask) == 0x0c;
    EngineInput in(req.data);
    RecordIn d[2];
    const uint8_t *master = nullptr;
    if (!read_states(in, w.suite, d) ||
        (resume && (v.opcode & kMinorMaster) && !(master = in.take(kMasterLen))))
        return engine_fail(a, w.frame_status());
    if (!take_initial_value(ctx, in, w.suite.hash, a)) return;
    Hello h;
    if (!resume)
        take_rest(in, &h.messages);
    else if (!read_hello(in, &h))
        return engine_fail(a, w.frame_status());
    if (v.rlen != plan_of(w).total()) return engine_fail(a, w.frame_status());
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    const char *digest = tls_prf_digest(w.suite.version, w.suite.hash);
    if (master) e->tls.master.assign(master, master + kMasterLen);
    if (e->tls.master.empty()) e->tls.master.assign(kMasterLen, 0);
    if (resume) {
        if (uint32_t rc =
                tls_derive_keys(w.suite, digest, h.client_random, h.server_random, &e->tls))
            return engine_fail(a, rc);
    }
    Bytes out;
    if (uint32_t rc = finished_answer(w, digest, e->tls, d, h.messages, resume, &out))
        return engine_fail(a, rc);
    a.data = std::move(out);
}

// The direction a record request's handle offset names: client-write at
// 176 (256 above version 2048), server-write at the cipher's (272 for
// 8-byte blocks, 304 for 16-byte blocks and GCM; 456 above 2048).
TlsDirection *direction_at(const TlsSuite &s, uint64_t offset, TlsRecordState &st) {
    const TlsCipher *c = tls_cipher(s.cipher);
    const bool wide = s.version > 2048;
    const uint64_t client = wide ? 256 : 176,
                   server = wide ? 456 : (c && c->block == 8 ? 272 : 304);
    if (offset == client) return &st.client_write;
    if (offset == server) return &st.server_write;
    return nullptr;
}

// 0x0d: a record of content type 20 + the kind (minor bits 4-7), sealed
// (bit 7 of the word clear) or opened in the direction the offset names.
void record(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    TlsWord w;
    if (!tls_request(ctx, req, a, kTlsClassData, &c, &w)) return;
    const RequestView &v = req.view;
    const bool open = v.param1 & kDecryptBit;
    const uint8_t type = static_cast<uint8_t>(kFirstContentType + ((v.opcode >> 12) & 0xF));
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    TlsDirection *dir = direction_at(w.suite, v.context & kStateOffsetMask, e->tls);
    if (!dir)
        return engine_violation(
            ctx, a, "record state offset " + std::to_string(v.context & kStateOffsetMask));
    EngineInput in(req.data);
    RecordIn r;
    const size_t iv = tls_explicit_iv(w.suite), block = tls_cipher(w.suite.cipher)->block;
    if (w.suite.version >= 2 && (!(r.seq = in.take(kSeqLen)) || !(r.iv = in.take(iv))))
        return engine_fail(a, w.frame_status());
    EngineBytes out;
    if (!open) {
        const size_t len = in.left();
        const size_t sealed = tls_sealed_length(w.suite, len, w.upper);
        if (v.rlen != sealed + iv) return engine_fail(a, w.frame_status());
        if (uint32_t rc =
                tls_seal(w.suite, *dir, r.seq_value(), r.iv, type, in.take(len), len, sealed, &out))
            return engine_fail(a, rc);
        a.data.assign(out.begin(), out.end());
        return;
    }
    // The last two blocks travel ahead of the record: they must be its own.
    const uint8_t *tail = block ? in.take(2 * block) : nullptr;
    const size_t len = in.left();
    const uint8_t *rec = in.take(len);
    if ((block &&
         (!tail || len < 2 * block || std::memcmp(tail, rec + len - 2 * block, 2 * block) != 0)) ||
        v.rlen != len)
        return engine_fail(a, w.frame_status());
    if (uint32_t rc = tls_open(w.suite, *dir, r.seq_value(), r.iv, type, rec, len, &out))
        return engine_fail(a, rc);
    out.resize(len, 0);
    a.data.assign(out.begin(), out.end());
}

// The shared x coordinate of the stored EC key and a peer point on its
// curve (EVP_PKEY_derive), and the stored key's point, `len` bytes each.
uint32_t ecdh_shared(EVP_PKEY *key, const uint8_t *x, const uint8_t *y, size_t len,
                     SecretBytes *shared, Bytes *own) {
    char group[80] = {};
    size_t glen = 0;
    BIGNUM *ox = nullptr, *oy = nullptr;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &glen) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &ox) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &oy) != 1) {
        BN_free(ox);
        return kHsmKeyNotValid;
    }
    own->assign(2 * len, 0);
    bool ok = BN_bn2binpad(ox, own->data(), static_cast<int>(len)) > 0 &&
              BN_bn2binpad(oy, own->data() + len, static_cast<int>(len)) > 0;
    BN_free(ox);
    BN_free(oy);
    Bytes point{0x04};
    point.insert(point.end(), x, x + len);
    point.insert(point.end(), y, y + len);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY *peer = nullptr;
    EVP_PKEY_CTX *fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    ok = ok && fc && EVP_PKEY_fromdata_init(fc) == 1 &&
         EVP_PKEY_fromdata(fc, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(fc);
    EVP_PKEY_CTX *dc = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t n = 0;
    ok = dc && EVP_PKEY_derive_init(dc) == 1 && EVP_PKEY_derive_set_peer(dc, peer) == 1 &&
         EVP_PKEY_derive(dc, nullptr, &n) == 1;
    if (ok) {
        shared->assign(n, 0);
        ok = EVP_PKEY_derive(dc, shared->data(), &n) == 1 && n == len;
    }
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(peer);
    return ok ? 0 : kHsmInvalidInput;
}

// 0x15: the inner header {inner opcode, coordinate length, word, inner
// length}; with minor 0x08 a first point block (the stored key's point
// answers for it); the peer point, key handle and curve value (not read);
// then the verification on the shared x coordinate.
void ecdh_exchange(CommandCtx &ctx, const Request &req, Answer &a) {
    KeyCaller c;
    TlsWord w;
    if (!tls_request(ctx, req, a, kTlsClassData, &c, &w)) return;
    const RequestView &v = req.view;
    EngineInput in(req.data);
    const uint8_t *head = in.take(8), *x = nullptr, *y = nullptr;
    if (!head || get_be16(head + 4) != v.param1) return engine_fail(a, w.frame_status());
    const bool master = get_be16(head) & kMinorMaster, with_public = v.opcode & 0x0800;
    const size_t len = get_be16(head + 2), slot = rounded8(len);
    uint64_t handle = 0;
    if ((with_public && !in.take(2 * slot + 16)) || !(x = in.take(slot)) || !(y = in.take(slot)) ||
        !in.take_be64(&handle) || !in.take(8) || len == 0)
        return engine_fail(a, w.frame_status());
    if (!take_verify_ivs(ctx, in, w, a)) return;
    KeyObject *k = engine_object(ctx, c, handle & ~kKeyHandleBit, a);
    if (!k) return;
    if (k->key_class != kClassPrivate || k->key_type != kTypeEc || !k->pkey)
        return engine_fail(a, kHsmKeyNotValid);
    SecretBytes shared;
    Bytes own;
    if (uint32_t rc = ecdh_shared(k->pkey.get(), x, y, len, &shared, &own))
        return engine_fail(a, rc);
    verify_handshake(ctx, req, a, w, shared, in, master, with_public ? own : Bytes{});
}

constexpr CommandRow kCryptoTlsRows[] = {
    major_request_row(MSG_CLASS_CRYPTO, kTlsClassKey, 0x05, &rsa_exchange),
    major_request_row(MSG_CLASS_CRYPTO, kTlsClassKey, 0x03, &rsa_exchange),
    major_request_row(MSG_CLASS_CRYPTO, kTlsClassData, 0x0a, &other_exchange),
    major_request_row(MSG_CLASS_CRYPTO, kTlsClassData, 0x0b, &finished_pair),
    major_request_row(MSG_CLASS_CRYPTO, kTlsClassData, 0x0c, &finished_pair),
    major_request_row(MSG_CLASS_CRYPTO, kTlsClassData, 0x0d, &record),
    major_request_row(MSG_CLASS_CRYPTO, kTlsClassData, 0x15, &ecdh_exchange),
};

}  // namespace

CommandSpan crypto_tls_commands() {
    return {kCryptoTlsRows, sizeof kCryptoTlsRows / sizeof kCryptoTlsRows[0]};
}

}  // namespace hsmsim

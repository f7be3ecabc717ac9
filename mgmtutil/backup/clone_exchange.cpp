// Certificate authentication between two partitions and the cloning of the
// source's masking key to the target over it, as the utility relays the
// blobs between two of its servers. Every blob is a heap copy that the
// clean-ups free (pointer cleared) on every path. Shell thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backup_ops.h"
#include "client_helpers.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "server_table.h"
#include "zym2_certs.h"

namespace amberw {

namespace {

// The order in which a chain is joined. Both partitions' chains are built from this one list, so
// they have the same layout.
constexpr uint32_t kCloneExchangeChainTypes[] = {2, 8, 16};

// A heap copy of `len` bytes into *blob; false when there is no memory.
bool keep_blob(uint8_t **blob, uint32_t *blob_len, const uint8_t *data, uint32_t len) {
    // Drops an earlier copy first, so a step that is run again does not leak. The data must
    // therefore not point into the old blob.
    std::free(*blob);
    *blob = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    // Asking malloc for at least 1 byte keeps a null result unambiguous: it means no memory, not
    // an empty blob.
    if (!*blob) return false;
    std::memcpy(*blob, data, len);
    *blob_len = len;
    return true;
}

// Clearing the pointer makes a second clean-up harmless, as free accepts null. The length is
// optional because the two randoms have a fixed size and no length field.
void drop_blob(uint8_t **blob, uint32_t *len) {
    std::free(*blob);
    *blob = nullptr;
    if (len) *len = 0;
}

// A partition's chain: its certificates 2, 8 and 16 one after another. 0,
// -1 after "Unable to get the certificate of Source ", -3 for none.
int fetch_chain(ServerConn *s, uint8_t **chain, uint32_t *chain_len, const char *empty_text) {
    std::vector<uint8_t> buf(kCertChainMax);
    uint32_t used = 0;
    for (uint32_t type : kCloneExchangeChainTypes) {
        uint32_t len = kCertFetchMax;
        // Requires room for a full-size certificate before fetching one, because the call writes
        // straight into the chain buffer. The second length test catches a certificate reported as
        // larger than the room it was given.
        if (kCertChainMax - used < kCertFetchMax ||
            getCertCommand(s, type, buf.data() + used, &len, 0, nullptr) != 0 ||
            len > kCertFetchMax) {
            std::printf("Unable to get the certificate of Source ");
            return -1;
        }
        used += len;
    }
    // The text is used as a printf format, so each caller must pass one with exactly one %s. An
    // empty chain and a failed allocation share this message.
    if (used == 0 || !keep_blob(chain, chain_len, buf.data(), used)) {
        std::printf(empty_text, "do_certauth");
        return -3;
    }
    return 0;
}

// One clone stage's answer kept in *out; -3 for an empty one.
int keep_stage(const uint8_t *data, uint32_t len, uint8_t **out, uint32_t *out_len,
               const char *empty_text, const char *fn) {
    // An empty answer is treated like a failed allocation, since the next stage would have nothing
    // to send.
    if (len == 0 || !keep_blob(out, out_len, data, len)) {
        std::printf(empty_text, fn);
        return -3;
    }
    return 0;
}

}  // namespace

// Works on an exchange that stopped at any step, provided the structure was zeroed at the start:
// blobs not yet made are null and pass through free unharmed.
void do_cert_auth_cleanup(CertAuthExchange *x) {
    drop_blob(&x->src_chain, &x->src_chain_len);
    drop_blob(&x->tgt_chain, &x->tgt_chain_len);
    drop_blob(&x->src_random, nullptr);
    drop_blob(&x->tgt_random, nullptr);
    drop_blob(&x->tgt_kx, &x->tgt_kx_len);
    drop_blob(&x->src_kx, &x->src_kx_len);
}

// Follows the same rule as do_cert_auth_cleanup: the structure must start zeroed, and it may be
// partly filled.
void do_clone_cleanup(CloneExchange *x) {
    drop_blob(&x->src_start, &x->src_start_len);
    drop_blob(&x->tgt_start, &x->tgt_start_len);
    drop_blob(&x->src_end, &x->src_end_len);
}

// First step of the authentication. The source's random is kept for the target, which is given it
// together with the source's chain.
int do_get_source_rnd(ServerConn *s, CertAuthExchange *x) {
    select_server(s);
    uint8_t buf[kKbkBufferSize] = {};
    uint32_t st = Zym2GetSourceRandom(s->session_handle, 0, buf);
    if (st != 0) {
        std::printf("%s: GetSourceRandom failed: %s\n", "do_get_source_rnd",
                    Zym2ResultAsString(st));
        return static_cast<int>(st);
    }
    // keep_blob wants a place for the length, but a random is kRandomSize bytes by definition, so
    // the number is thrown away.
    uint32_t ignored = 0;
    if (!keep_blob(&x->src_random, &ignored, buf, kRandomSize)) {
        std::printf("%s: Failed to allocate memory for source random\n", "do_get_source_rnd");
        return -3;
    }
    return 0;
}

// Second step: the target checks the source's chain and produces the random and key-exchange blob
// that the source needs next. It relies on the chain and the random from the earlier steps and
// names the missing one if called too early.
int do_validate_cert_on_tgt(ServerConn *t, CertAuthExchange *x) {
    const char *fn = "do_validate_cert_on_tgt";
    if (!x->src_chain || x->src_chain_len == 0) {
        std::printf("\n%s: Invalid auth source cert\n", fn);
        return -1;
    }
    if (x->src_chain_len > kCertChainMax) {
        std::printf("\n%s: Failed to copy source cert\n", fn);
        return -1;
    }
    if (!x->src_random) {
        std::printf("\n%s: Invalid auth source random\n", fn);
        return -1;
    }
    select_server(t);
    uint8_t random[kRandomSize];
    std::vector<uint8_t> kx(kKbkBufferSize);
    uint32_t kx_len = kKbkBufferSize;
    // No peer blob exists yet, hence the null and 0. The target's new random is requested here,
    // unlike in the source's call.
    uint32_t st = Zym2ValidateCert(t->session_handle, 0, x->src_chain, x->src_chain_len,
                                   x->src_random, nullptr, 0, random, kx.data(), &kx_len);
    if (st != 0) {
        std::printf("\n\tZym2ValidateCert() SRC failed with erro code %d :%s\n", st,
                    Zym2ResultAsString(st));
        // The HSM's own status is only printed; callers see -5 for any refused certificate.
        return -5;
    }
    std::printf("\n\tZym2ValidateCert() returned %d :%s\n", st, Zym2ResultAsString(st));
    uint32_t ignored = 0;
    // The size is tested before the copy, so a length beyond kx is not read. Whatever was kept
    // before a failure stays in x for the clean-up to free.
    if (kx_len > kKbkBufferSize || !keep_blob(&x->tgt_random, &ignored, random, kRandomSize) ||
        !keep_blob(&x->tgt_kx, &x->tgt_kx_len, kx.data(), kx_len))
        return -3;
    return 0;
}

// Third step, the reverse check: the source validates the target's chain, this time with the
// target's key-exchange blob as input. It asks for no random, having drawn its own in the first
// step, and keeps its answering blob for the last step.
int do_validate_cert_on_src(ServerConn *s, CertAuthExchange *x) {
    const char *fn = "do_validate_cert_on_src";
    if (!x->tgt_chain || x->tgt_chain_len == 0) {
        std::printf("\n%s: Invalid target cert data\n", fn);
        return -1;
    }
    if (x->tgt_chain_len > kCertChainMax) {
        std::printf("\n%s: Failed to copy target cert data\n", fn);
        return -1;
    }
    if (!x->tgt_random) {
        std::printf("\n%s: Invalid target random\n", fn);
        return -1;
    }
    if (!x->tgt_kx || x->tgt_kx_len == 0) {
        std::printf("\n%s: Invalid target key exchange\n", fn);
        return -1;
    }
    if (x->tgt_kx_len > kKbkBufferSize) {
        std::printf("\n%s: Failed to copy target key exchange data\n", fn);
        return -1;
    }
    select_server(s);
    std::vector<uint8_t> kx(kKbkBufferSize);
    uint32_t kx_len = kKbkBufferSize;
    uint32_t st =
        Zym2ValidateCert(s->session_handle, 0, x->tgt_chain, x->tgt_chain_len, x->tgt_random,
                         x->tgt_kx, x->tgt_kx_len, nullptr, kx.data(), &kx_len);
    if (st != 0) {
        std::printf("\n\tZym2ValidateCert() TGT failed with erro code %d :%s\n", st,
                    Zym2ResultAsString(st));
        return -5;
    }
    std::printf("\n\tZym2ValidateCert() returned %d :%s\n", st, Zym2ResultAsString(st));
    if (kx_len > kKbkBufferSize || !keep_blob(&x->src_kx, &x->src_kx_len, kx.data(), kx_len))
        return -3;
    return 0;
}

// Last step: the target takes the source's blob and the exchange is complete. It yields no data,
// so nothing is added to x.
int do_target_key_exchange(ServerConn *t, CertAuthExchange *x) {
    const char *fn = "do_target_key_exchange";
    if (!x->src_kx || x->src_kx_len == 0) {
        std::printf("\n%s: Invalid source key exchange data\n", fn);
        return -1;
    }
    if (x->src_kx_len > kKbkBufferSize) {
        std::printf("\n%s: Failed to copy source key exchange data\n", fn);
        return -1;
    }
    select_server(t);
    uint32_t st = Zym2TargetKeyExchange(t->session_handle, 0, x->src_kx, x->src_kx_len);
    if (st != 0) {
        std::printf("\n\tZym2TargetKeyExchange() failed with erro code %d :%s\n", st,
                    Zym2ResultAsString(st));
        return static_cast<int>(st);
    }
    std::printf("\n\tZym2TargetKeyExchange() returned %d :%s\n", st, Zym2ResultAsString(st));
    return 0;
}

// Fetches both chains before any step, because each side validates the other's. On failure x may
// be partly filled, and freeing it is left to the caller.
int do_certauth(ServerConn *s, ServerConn *t, CertAuthExchange *x) {
    if (int rc = fetch_chain(s, &x->src_chain, &x->src_chain_len,
                             "%s: Failed to allocate memory for source cert\n"))
        return rc;
    if (int rc = fetch_chain(t, &x->tgt_chain, &x->tgt_chain_len,
                             "%s: Failed to allocate memory for target cert\n"))
        return rc;
    // The steps alternate between the partitions, and each uses what the earlier ones left in x,
    // so the table's order is part of the protocol.
    struct Step {
        int (*run)(ServerConn *, CertAuthExchange *);
        bool on_source;
        const char *failed;
    } steps[] = {{&do_get_source_rnd, true, "Failed to get Source Random"},
                 {&do_validate_cert_on_tgt, false, "Failed to Validate Cert on Target"},
                 {&do_validate_cert_on_src, true, "Failed to Validate Cert on Source"},
                 {&do_target_key_exchange, false, "Target Key Exchange failed"}};
    for (const Step &step : steps) {
        // Any step's code becomes -1 here, while the codes of fetch_chain above are passed on
        // unchanged, so -3 from do_certauth means a chain could not be kept.
        if (step.run(step.on_source ? s : t, x) != 0) {
            std::printf("%s", step.failed);
            return -1;
        }
    }
    return 0;
}

// Opens the cloning on the source. Its blob is the input of the target's first stage.
int do_clone_src_start(ServerConn *s, CloneExchange *x) {
    select_server(s);
    uint8_t out[kCloneBlobMax];
    uint32_t len = sizeof out;
    uint32_t st = Zym2CloneSourceInit(s->session_handle, out, &len);
    std::printf("\n\tZym2CloneSourceInit returned 0x%02x : %s\n", st, Zym2ResultAsString(st));
    if (st != 0) return static_cast<int>(st);
    return keep_stage(out, len, &x->src_start, &x->src_start_len,
                      "\n%s: Failed to allocate memory for clone source start data\n",
                      "do_clone_src_start");
}

// Answers the source's start blob with one of the target's own, which the source needs for its
// closing stage.
int do_clone_tgt_start(ServerConn *t, CloneExchange *x) {
    if (x->src_start_len > kCloneBlobMax) {
        std::printf("\n%s: Failed to copy source start data\n", "do_clone_tgt_start");
        return static_cast<int>(kOutOfBounds);
    }
    select_server(t);
    uint8_t out[kCloneBlobMax];
    uint32_t len = sizeof out;
    uint32_t st = Zym2CloneTargetInit(t->session_handle, x->src_start, x->src_start_len, out, &len);
    std::printf("\n\tZym2CloneTargetInit returned 0x%02x : %s\n", st, Zym2ResultAsString(st));
    if (st != 0) return static_cast<int>(st);
    return keep_stage(out, len, &x->tgt_start, &x->tgt_start_len,
                      "\n%s: Failed to allocate memory for clone target start data\n",
                      "do_clone_tgt_start");
}

// The source turns the target's blob into the closing blob, the last data that crosses between the
// partitions.
int do_clone_src_end(ServerConn *s, CloneExchange *x) {
    const char *fn = "do_clone_src_end";
    if (!x->tgt_start) {
        std::printf("\n%s: Invalid target start data\n", fn);
        return -1;
    }
    if (x->tgt_start_len > kCloneBlobMax) {
        std::printf("\n%s: Failed to copy target start data\n", fn);
        return -1;
    }
    select_server(s);
    uint8_t out[kCloneBlobMax];
    uint32_t len = sizeof out;
    uint32_t st =
        Zym2CloneSourceStage1(s->session_handle, x->tgt_start, x->tgt_start_len, out, &len);
    std::printf("\n\tZym2CloneSourceStage returned 0x%02x : %s\n", st,
                result_to_string(static_cast<int>(st)));
    if (st != 0) return static_cast<int>(st);
    return keep_stage(out, len, &x->src_end, &x->src_end_len,
                      "\n%s: Failed to allocate memory for clone source end data\n", fn);
}

int do_clone_tgt_end(ServerConn *t, CloneExchange *x) {
    const char *fn = "do_clone_tgt_end";
    if (!x->src_end) {
        std::printf("\n%s: Invalid source end data\n", fn);
        return -1;
    }
    if (x->src_end_len > kCloneBlobMax) {
        std::printf("\n%s: Failed to copy source end data\n", fn);
        return static_cast<int>(kOutOfBounds);
    }
    select_server(t);
    // The target's closing stage has no output to keep. The call still takes an output pointer and
    // length, so it gets one valid byte and a capacity of 0.
    uint8_t scratch[1];
    uint32_t zero = 0;
    uint32_t st =
        Zym2CloneTargetStage1(t->session_handle, x->src_end, x->src_end_len, scratch, &zero);
    std::printf("\n\tZym2CloneTargetStage returned 0x%02x : %s\n", st, Zym2ResultAsString(st));
    return static_cast<int>(st);
}

// Runs the four stages in turn, source and target alternating, and stops at the first failure.
// Unlike do_certauth, it returns the stage's own code.
int do_clone(ServerConn *s, ServerConn *t, CloneExchange *x) {
    struct Stage {
        int (*run)(ServerConn *, CloneExchange *);
        bool on_source;
    } stages[] = {{&do_clone_src_start, true},
                  {&do_clone_tgt_start, false},
                  {&do_clone_src_end, true},
                  {&do_clone_tgt_end, false}};
    for (const Stage &stage : stages) {
        int rc = stage.run(stage.on_source ? s : t, x);
        // The extra line is for -3 only, the code keep_stage gives when a blob was empty or could
        // not be stored.
        if (rc == -3) std::printf("clone failed: %s\n", result_to_string(-3));
        if (rc != 0) return rc;
    }
    return 0;
}

int do_src_tgt_clone(ServerConn *s, ServerConn *t) {
    // Zeroed because the clean-up and keep_blob both free whatever pointers they find.
    CertAuthExchange auth{};
    int rc = do_certauth(s, t, &auth);
    // The blobs are freed before the result is looked at, which covers both outcomes. Cloning
    // takes nothing from them: what it needs of the authentication is held by the two partitions'
    // sessions.
    do_cert_auth_cleanup(&auth);
    if (rc != 0) {
        std::printf("Clone failed in do_certauth.");
        return rc;
    }
    CloneExchange clone{};
    rc = do_clone(s, t, &clone);
    // Freed before the result is tested, as above, so a stage that fails midway leaves no blob
    // behind.
    do_clone_cleanup(&clone);
    if (rc != 0) std::printf("Clone failed in do_clone.");
    return rc;
}

// Checks the operands before any exchange starts: both servers must exist and both sessions must
// be logged in as officer. The source is tested first, so if neither is logged in, only the source
// is reported.
int cloneCmd(ServerConn *s, uint32_t target_id) {
    ServerConn *t = get_server_by_id(target_id);
    if (!s || !t) {
        std::printf("clone failed: invalid target server specified");
        return -1;
    }
    // Compares just the first two characters, so any user type that begins with "CO" passes.
    auto is_officer = [](const ServerConn *c) {
        return c->sess.logged_in && std::strncmp(c->sess.user_type, "CO", 2) == 0;
    };
    if (!is_officer(s)) {
        std::printf("clone failed: 'CO' user on source server %d(%s) is not logged in\n", s->id,
                    s->config->hostname);
        return -1;
    }
    if (!is_officer(t)) {
        std::printf("clone failed: 'CO' user on target server %d(%s) is not logged in\n", t->id,
                    t->config->hostname);
        return -1;
    }
    int rc = do_src_tgt_clone(s, t);
    if (rc != 0) std::printf("clone failed between source and target partitions");
    return rc;
}

}  // namespace amberw

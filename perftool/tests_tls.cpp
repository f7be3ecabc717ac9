// RSA server full handshake (14) and record encryption (15) on HSM
// contexts, through the TLS offload requests.
#include "tests_tls.h"

#include <cstdlib>
#include <cstring>

#include "kestrix_ssl.h"
#include "perf_settings.h"
#include "perf_util.h"
#include "test_common.h"
#include "zym2_sessions.h"

namespace perftool {

// Drives two TLS server operations on the HSM: a complete RSA handshake and the encryption of one
// record. The handshake run keeps no state of its own; it takes the server context, key handle and
// encrypted pre-master from run_shared, and its randoms and transcript from fixed data here. A
// record worker uses the entry of server_context_handles at its own index, so
// allocate_ssl_contexts must run before record_init, and free_ssl_contexts only once the workers
// are done with the handles.
uint64_t server_context_handles[kMaxSslContexts];

const uint8_t kPremasterSecret[48] = {
    0x03, 0x03, 0x5a, 0x17, 0xc4, 0x90, 0x2e, 0x6b, 0x81, 0x3f, 0xd2, 0x44, 0x09, 0xb7, 0x6e, 0x1c,
    0xa5, 0x38, 0xf0, 0x72, 0x4d, 0x9e, 0x26, 0xcb, 0x13, 0x87, 0x5f, 0xe9, 0x30, 0xba, 0x64, 0x0d,
    0xd8, 0x41, 0x7c, 0x29, 0xb3, 0x56, 0xef, 0x02, 0x9b, 0x65, 0x1a, 0xc7, 0x3e, 0x84, 0xf1, 0x58};
const uint8_t kClientRandom[32] = {0x5f, 0x3c, 0x21, 0x8a, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x12, 0x23,
                                   0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd};
const uint8_t kServerRandom[32] = {0x5f, 0x3c, 0x21, 0x8b, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96,
                                   0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f, 0x0e, 0x1d,
                                   0x2c, 0x3b, 0x4a, 0x59, 0x68, 0x77, 0x86, 0x95, 0xa4, 0xb3};

namespace {

constexpr uint32_t kHandshakeCipher = 7;  // AES-256-CBC
constexpr uint32_t kHandshakeHash = 3;    // SHA-256
constexpr uint32_t kVersion = 2049;
constexpr uint32_t kRecordHash = 3;
constexpr uint32_t kRecordKind = 3;  // application data
constexpr uint32_t kRecordSlack = 64;

struct Transcript {
    uint8_t bytes[kTranscriptLen];
    // The filler comes from a xorshift generator with a fixed start value, so the transcript is
    // the same in each process. The start value must not be 0, or the generator would yield
    // nothing but zeros.
    Transcript() {
        // ClientHello, ServerHello, Certificate, ServerHelloDone and
        // ClientKeyExchange stand-ins: message headers over a fixed filler.
        uint32_t x = 0x2545F491;
        for (uint32_t i = 0; i < kTranscriptLen; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[i] = static_cast<uint8_t>(x);
        }
        // Offsets of the five messages. Each message runs up to the next start and the last one to
        // kTranscriptLen, so neighbours must lie at least 4 bytes apart to hold a header.
        const uint32_t starts[] = {0, 56, 142, 1124, 1128};
        const uint8_t kinds[] = {1, 2, 11, 14, 16};
        for (int i = 0; i < 5; ++i) {
            const uint32_t end = i < 4 ? starts[i + 1] : kTranscriptLen;
            // The 24-bit length leaves out the 4-byte header. The third message spans 142 to 1124,
            // so its body is 978 bytes and its length bytes are 00 03 d2; the fourth is a bare
            // header with body 0.
            const uint32_t body = end - starts[i] - 4;
            bytes[starts[i]] = kinds[i];
            bytes[starts[i] + 1] = static_cast<uint8_t>(body >> 16);
            bytes[starts[i] + 2] = static_cast<uint8_t>(body >> 8);
            bytes[starts[i] + 3] = static_cast<uint8_t>(body);
        }
    }
};

// The data buffer is owned by this state; the context handle is only borrowed from
// server_context_handles.
struct RecordState {
    uint64_t context = 0;
    uint8_t *data = nullptr;
    uint32_t data_len = 0;
};

const uint8_t kZeros[16] = {};

int server_full_init(TestThreadCtx *t) {
    // Two finished messages and the 48-byte master secret, in the order in which server_full_run
    // fetches them.
    return make_outputs(t, {96, 96, 48});
}

StatusCode server_full_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    uint8_t *finished1 = output(t, 0), *finished2 = output(t, 1), *master = output(t, 2);
    if (!finished1 || !finished2 || !master) {
        line("Invalid output memory");
        return kInvalidInput;
    }
    RunShared &r = run_shared();
    const SslHandshakeIn hs{kClientRandom, kServerRandom, kTranscriptLen, handshake_transcript()};
    const SslRecordState state{nullptr, kZeros, kZeros, nullptr, kZeros, kZeros};
    const SslFinishedOut fin{nullptr, nullptr, finished1, finished2};
    // modulus_size is in bits and is passed on in bytes: 2048 becomes 256.
    StatusCode rc =
        Zym2RsaServerFull(t->session, request_type(nb), r.server_context_handle, &r.key_handle,
                          kHandshakeCipher, kHandshakeHash, kVersion, t->modulus_size / 8,
                          r.enc_premaster_secret, &hs, &state, &fin, master, id);
    // check_return_value decides only whether a message is printed. The status is returned either
    // way, so that the worker loop can count a rejection or stop the run.
    if (check_return_value(rc, 0))
        say("TestRsaServerFull() = %x --> %s\n", rc, Zym2ResultAsString(rc));
    return rc;
}

void tls_outputs_finalize(TestThreadCtx *t) {
    free_outputs(t);
}

// Frees the outputs even when there is no state, and leaves the context alone because
// free_ssl_contexts releases it.
void record_finalize(TestThreadCtx *t) {
    auto *s = static_cast<RecordState *>(t->state);
    free_outputs(t);
    if (!s) return;
    std::free(s->data);
    delete s;
    t->state = nullptr;
}

int record_init(TestThreadCtx *t) {
    // A worker whose index lies past the table, or whose entry is still 0, has no context and
    // fails before anything is allocated.
    const uint64_t context = t->index < kMaxSslContexts ? server_context_handles[t->index] : 0;
    if (!context) {
        line("context handle is invalid");
        return 1;
    }
    auto *s = new (std::nothrow) RecordState;
    if (!s) return 1;
    // Stored before the buffers are allocated, so that record_finalize can find and release it if
    // one of those steps fails.
    t->state = s;
    s->context = context;
    // Rounds up to whole 16-byte blocks: 100 becomes 112. A size of 0 stays 0, and malloc is then
    // asked for 1 byte so that null still means failure.
    s->data_len = (t->packet_size + 15) / 16 * 16;
    s->data = static_cast<uint8_t *>(std::malloc(s->data_len ? s->data_len : 1));
    if (!s->data || !getrandom(s->data, s->data_len) ||
        make_outputs(t, {s->data_len + kRecordSlack}))
        return record_finalize(t), 1;
    return 0;
}

StatusCode record_run(TestThreadCtx *t, uint32_t nb, uint32_t *id) {
    auto *s = static_cast<RecordState *>(t->state);
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    uint16_t encrypted_len = 0;
    StatusCode rc = Zym2EncryptRecord(t->session, request_type(nb), s->context, t->record_cipher,
                                      kRecordHash, kVersion, 0, kRecordKind, 0, kZeros, kZeros,
                                      s->data_len, s->data, &encrypted_len, o, id);
    if (check_return_value(rc, 0))
        say("E2EZym2EncryptRecord()=0x%x --> %s\n", rc, Zym2ResultAsString(rc));
    return rc;
}

}  // namespace

const uint8_t *handshake_transcript() {
    // Built on the first call. C++ runs this initialisation once even if several workers arrive
    // together, and the bytes stay valid while workers run.
    static const Transcript transcript;
    return transcript.bytes;
}

StatusCode allocate_ssl_contexts(uint32_t count) {
    // A count above 400 is cut to 400; record_init turns away the workers beyond that.
    const uint32_t n = count < kMaxSslContexts ? count : kMaxSslContexts;
    for (uint32_t i = 0; i < n; ++i) {
        StatusCode rc =
            Zym2AllocContext(settings().main_session_handle, 0, &server_context_handles[i]);
        if (rc != 0) {
            // Clears the failed slot and then frees those before it: a failure at i = 3 releases
            // slots 0 to 2.
            server_context_handles[i] = 0;
            say("Alloc context failed %u %s\n", rc, Zym2ResultAsString(rc));
            free_ssl_contexts(i);
            return rc;
        }
    }
    return 0;
}

void free_ssl_contexts(uint32_t count) {
    const uint32_t n = count < kMaxSslContexts ? count : kMaxSslContexts;
    for (uint32_t i = 0; i < n; ++i) {
        if (!server_context_handles[i]) continue;
        if (Zym2FreeContext(settings().main_session_handle, 0, server_context_handles[i]) != 0)
            line("free context failed");
        // Cleared even when the free failed, so the handle is neither used nor freed again.
        server_context_handles[i] = 0;
    }
}

// Another type leaves *ops untouched.
void get_test_func_ssl(uint32_t type, TestOps *ops) {
    if (type == 14)
        *ops = {server_full_init, server_full_run, tls_outputs_finalize, test_output_verify};
    else if (type == 15)
        *ops = {record_init, record_run, record_finalize, test_output_verify};
}

}  // namespace perftool

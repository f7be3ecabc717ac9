// The DRBG test (41): instantiate anew (mode 1), reseed (2) or generate
// 16000 bytes (3) on a DRBG context of the worker's own; always blocking.
#include <cstdlib>

#include "perf_settings.h"
#include "perf_util.h"
#include "test_common.h"
#include "test_states.h"
#include "zym2_crypto.h"
#include "zym2_sessions.h"

namespace perftool {

namespace {

// Sizes both the output buffer and the request in drbg_run, so the two cannot drift apart.
constexpr uint16_t kGenerateLen = 16000;
// drbg_run hands this status back without an error line, in each mode.
constexpr StatusCode kDrbgBusy = 321;

// Serves drbg_init, which prepares modes 2 and 3, and drbg_run, where it is the measured operation
// of mode 1. Both seeds come from the state, so repeated calls send the same bytes.
StatusCode instantiate(TestThreadCtx *t, DrbgState *s) {
    DrbgInitArgs a{};
    a.context = s->context;
    a.session = t->session;
    a.entropy = s->entropy;
    a.entropy_length = kDrbgSeedLen;
    a.personalization = s->second;
    a.personalization_length = kDrbgSeedLen;
    return Zym2DrbgInit(&a);
}

// Does nothing without a state, so a second call is harmless. The context must be released before
// the state that holds its handle is deleted; a failed release is only reported.
void drbg_finalize(TestThreadCtx *t) {
    auto *s = static_cast<DrbgState *>(t->state);
    if (!s) return;
    if (StatusCode rc = Zym2FreeContext3(t->session, s->context))
        say("Failed with error %d:%s\n", static_cast<int>(rc), Zym2ResultAsString(rc));
    free_outputs(t);
    delete s;
    t->state = nullptr;
}

// Until t->state is set, a failure deletes the state directly. After that it goes through
// drbg_finalize, which also releases the context.
int drbg_init(TestThreadCtx *t) {
    auto *s = new (std::nothrow) DrbgState;
    if (!s) return 1;
    if (!getrandom(s->entropy, kDrbgSeedLen) || !getrandom(s->second, kDrbgSeedLen)) {
        delete s;
        return 1;
    }
    if (StatusCode rc = Zym2AllocContext3(t->session, &s->context)) {
        say("Failed with error %d:%s\n", static_cast<int>(rc), Zym2ResultAsString(rc));
        delete s;
        return 1;
    }
    t->state = s;
    // Reseed and generate need a DRBG that is already instantiated, so that is done once here.
    // Mode 1 does it in each run instead.
    if (t->run_word == 2 || t->run_word == 3) {
        if (StatusCode rc = instantiate(t, s)) {
            say("%s:%d Drbg init failed with error:%X, %d, %s\n", __func__, __LINE__, rc,
                static_cast<int>(rc), Zym2ResultAsString(rc));
            drbg_finalize(t);
            return 1;
        }
    }
    // Only generate returns data, so the other modes make no output buffer.
    if (t->run_word == 3 && make_outputs(t, {kGenerateLen})) {
        drbg_finalize(t);
        return 1;
    }
    return 0;
}

// Does one operation of the mode in run_word. The state is used without a null check, so drbg_init
// must have succeeded first.
StatusCode drbg_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    auto *s = static_cast<DrbgState *>(t->state);
    StatusCode rc;
    const char *what;
    if (t->run_word == 1) {
        rc = instantiate(t, s);
        what = "%s:%d Drbg init failed with error:%X, %d, %s\n";
    } else if (t->run_word == 2) {
        DrbgReseedArgs a{};
        a.context = s->context;
        a.session = t->session;
        a.entropy = s->entropy;
        a.entropy_length = kDrbgSeedLen;
        rc = Zym2DrbgReseed(&a);
        what = "%s:%d Drbg Reseed failed with error:%X, %d, %s\n";
    } else {
        uint8_t *o = output(t, 0);
        if (!o) return no_output();
        DrbgGenerateArgs a{};
        a.context = s->context;
        a.session = t->session;
        a.output = o;
        a.output_length = kGenerateLen;
        rc = Zym2DrbgGenerate(&a);
        what = "%s:%d Drbg Generate failed with error:%X, %d, %s\n";
    }
    // Success and busy return early, so a busy reseed keeps its own status and is not turned into
    // -1 below.
    if (rc == 0 || rc == kDrbgBusy) return rc;
    // One call prints all three messages, so each format must take the same five arguments in the
    // same order.
    say(what, __func__, __LINE__, rc, static_cast<int>(rc), Zym2ResultAsString(rc));
    // A failed reseed ends the run whatever its status.
    return t->run_word == 2 ? static_cast<StatusCode>(-1) : rc;
}

}  // namespace

// The functions hand the state on through t->state: init makes it, run uses it and finalize frees
// it.
void get_test_func_drbg(TestOps *ops) {
    *ops = {drbg_init, drbg_run, drbg_finalize, test_output_verify};
}

}  // namespace perftool

// Dispatch by test type, output buffers and the output dump.
#include "test_common.h"

#include <cstdlib>

#include "perf_settings.h"
#include "perf_util.h"
#include "tests_mgmt.h"
#include "tests_tls.h"
#include "worker_loops.h"

namespace perftool {

// Its first byte keeps the value below every curve's order, P-521's
// (521 bits) too, whatever length of it a curve takes.
const uint8_t rand_per_message[66] = {
    0x01, 0x3a, 0x91, 0x0c, 0x47, 0xe8, 0x26, 0xbf, 0x13, 0x7a, 0xc4, 0x58, 0x9e, 0x21,
    0x6d, 0xf0, 0x34, 0x82, 0xab, 0x1f, 0x65, 0xd9, 0x0e, 0x73, 0xc8, 0x2b, 0x94, 0x4e,
    0xe1, 0x37, 0x5a, 0x86, 0x19, 0xcf, 0x60, 0xb4, 0x2d, 0x78, 0xe5, 0x03, 0x9b, 0x41,
    0xd6, 0x6c, 0x12, 0xa7, 0x3e, 0x8f, 0x55, 0xc1, 0x0a, 0x7d, 0xe9, 0x24, 0xb8, 0x46,
    0x93, 0x2f, 0x6a, 0xd1, 0x08, 0x7c, 0xbe, 0x15, 0x59, 0x01};

// Count and lengths go into the record before the mode is looked at, since init_request_ids is
// handed nothing but the record. In blocking mode t->outputs must already point to an array with a
// slot for each length.
int make_outputs(TestThreadCtx *t, std::initializer_list<uint32_t> lengths) {
    t->output_count = static_cast<uint8_t>(lengths.size());
    int i = 0;
    for (uint32_t len : lengths) t->output_lengths[i++] = len;
    if (t->non_blocking) return init_request_ids(t);
    for (i = 0; i < t->output_count; ++i) {
        // The buffers start zeroed, so a dump before any result shows zeros.
        t->outputs[i] = static_cast<uint8_t *>(std::calloc(1, t->output_lengths[i]));
        if (!t->outputs[i]) {
            // free_outputs walks every slot up to output_count, not just the filled ones. Slots
            // after the failed one must therefore be null before the call.
            free_outputs(t);
            return 1;
        }
    }
    return 0;
}

// Takes the same branch as make_outputs, so non_blocking must not change between the two. In
// blocking mode the cleared slots and the zero count make a second call harmless, which
// drbg_finalize relies on after a failed make_outputs.
void free_outputs(TestThreadCtx *t) {
    if (t->non_blocking) return free_request_ids(t);
    if (!t->outputs) return;
    for (int i = 0; i < t->output_count; ++i) {
        std::free(t->outputs[i]);
        t->outputs[i] = nullptr;
    }
    t->output_count = 0;
}

// The index is not checked against output_count. Callers must test for null, as drbg_run does
// before it fills in its arguments.
uint8_t *output(TestThreadCtx *t, int i) {
    return t->outputs ? t->outputs[i] : nullptr;
}

// Returns rc unchanged in every case; only the printing varies. `fmt` must take its text and
// number in the order that text_first selects.
StatusCode finish(StatusCode rc, uint32_t non_blocking, const char *fmt, bool text_first,
                  bool always) {
    // Pending counts as normal only in non-blocking mode. In blocking mode it goes on to the error
    // check like any other status.
    if (rc == 0 || (non_blocking && rc == kPending)) return rc;
    // With `always` set, check_return_value is not called at all.
    if (always || check_return_value(rc, 0)) {
        if (text_first)
            say(fmt, Zym2ResultAsString(rc), rc);
        else
            say(fmt, rc, Zym2ResultAsString(rc));
    }
    return rc;
}

StatusCode no_output() {
    line("Invalid output memory");
    return kInvalidInput;
}

namespace {

using Dispatcher = void (*)(uint32_t, TestOps *);

// Types 16 and 32-37, one dispatcher each.
Dispatcher management_dispatcher(uint32_t type) {
    switch (type) {
        case 32:
            return get_test_func_key_generation;
        case 33:
            return get_test_func_key_import;
        case 34:
            return get_test_func_get_partition_info;
        case 35:
            return get_test_func_get_session_info;
        case 36:
            return get_test_func_get_m_value;
        case 37:
            return get_test_func_login_to_hsm;
        // Of the types get_test_func sends here, only 16 reaches this case.
        default:
            return get_test_func_mgmnt;
    }
}

}  // namespace

// Clears `ops` first, so types 22 and 23, and those above 41, leave it empty.
void get_test_func(uint32_t type, TestOps *ops) {
    *ops = TestOps{};
    // The order of the tests matters, as later ranges lean on earlier ones: "<= 13" means 6 to 13
    // here, and the last range, 16 to 37, is left with just 16 and 32 to 37.
    if (type <= 5 || type == 41)
        get_test_func_sym(type, ops);
    else if (type <= 13)
        get_test_func_pkcs(type, ops);
    else if (type == 17 || type == 18 || type == 24 || type == 25)
        get_test_func_sign_verify(type, ops);
    else if ((type >= 19 && type <= 21) || (type >= 26 && type <= 31) || type == 38)
        get_test_func_general(type, ops);
    else if (type == 22 || type == 23)
        line("currently not supported");
    else if (type == 39 || type == 40)
        get_test_func_fecc(type, ops);
    else if (type == 14 || type == 15)
        get_test_func_ssl(type, ops);
    else if (type >= 16 && type <= 37)
        management_dispatcher(type)(type, ops);
}

// Prints each output as hex for a reader to check; nothing is compared here. It does nothing
// unless verify is set and there is at least one output.
void test_output_verify(TestThreadCtx *t, uint8_t **outputs, const uint32_t *lengths) {
    if (!t->verify || !t->output_count) return;
    if (!outputs || !lengths) {
        line("Invalid output response");
        return;
    }
    for (int i = 0; i < t->output_count; ++i) {
        line("\nOUTPUT DATA:");
        say("0x%04X : ", 0u);
        for (uint32_t b = 0; b < lengths[i]; ++b) {
            say("%02x ", outputs[i] ? outputs[i][b] : 0);
            // Eight bytes to a row, and a new offset only when more bytes follow. With 16 bytes, a
            // row starts at 0x0008 after the eighth, and none after the sixteenth.
            if ((b + 1) % 8 == 0 && b + 1 < lengths[i]) say("\n0x%04X : ", b + 1);
        }
        say("\n%s\n", "\nOUTPUT DATA:");
    }
}

}  // namespace perftool

// What the operation functions of every test type share: output buffers
// by mode (the worker's own in blocking mode, one set per request slot in
// non-blocking mode), the error line rule, the dispatch by test type and
// the output dump.
#ifndef PERFTOOL_TEST_COMMON_H
#define PERFTOOL_TEST_COMMON_H

#include <initializer_list>
#include <new>

#include "perf_records.h"
#include "zym2_status.h"

namespace perftool {

constexpr const char *kAesGcmAad = "additional auth dataaaaa";  // 24 bytes
constexpr uint8_t kMtext[8] = {'T', 'e', 's', 't', ' ', 'M', 'e', ' '};
constexpr uint8_t kMessage[5] = {'a', 'b', 'c', 'd', 'e'};
// The ECDSA per-message random value; as long as the longest coordinate
// (P-521, 66 bytes), since the sign test copies the coordinate length.
extern const uint8_t rand_per_message[66];

// Sets the output count and lengths and makes the buffers: 0, or 1 with
// nothing left allocated.
int make_outputs(TestThreadCtx *t, std::initializer_list<uint32_t> lengths);
void free_outputs(TestThreadCtx *t);
// Output i of the current operation, or null.
uint8_t *output(TestThreadCtx *t, int i);
// The request type of the run functions' SDK calls.
inline uint32_t request_type(uint32_t non_blocking) {
    return non_blocking ? 1 : 0;
}
// A run function's result: prints `fmt` (with the status text and the
// status, in the order `text_first` says) when the status is fatal under
// check_return_value(status, 0) or `always`; pending and 0 pass through.
StatusCode finish(StatusCode rc, uint32_t non_blocking, const char *fmt, bool text_first,
                  bool always = false);
// The error line of a missing output buffer.
StatusCode no_output();

// The three families' dispatchers fill `ops` (or leave it empty).
void get_test_func(uint32_t type, TestOps *ops);
void get_test_func_sym(uint32_t type, TestOps *ops);
void get_test_func_pkcs(uint32_t type, TestOps *ops);
void get_test_func_sign_verify(uint32_t type, TestOps *ops);
void get_test_func_general(uint32_t type, TestOps *ops);
void get_test_func_fecc(uint32_t type, TestOps *ops);

void test_output_verify(TestThreadCtx *t, uint8_t **outputs, const uint32_t *lengths);

}  // namespace perftool

#endif

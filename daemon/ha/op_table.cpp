// The handler table of the cluster-wide operations: one row per (msg_type,
// opcode) with its handler set and time limit. A row whose handler set is
// not built yet refuses its requests at context creation, so such an
// operation is answered at once instead of reaching a single server. The
// table is read-only once threads run (tests replace it before).
#include <cstddef>

#include "always_auth_op.h"
#include "cluster_login.h"
#include "find_ops.h"
#include "key_change.h"
#include "key_gen.h"
#include "op_context.h"
#include "sm_ops.h"
#include "split_key.h"
#include "token_ops.h"

namespace {

constexpr uint8_t kAnyType = 0;

// Operations whose handler sets are built get their set's address here.
const HaOpRow kRows[] = {
    {'r', 0, 0, &kSmHaOpHandlers, 1080},
    {'r', 1, 0, &kSmHaOpHandlers, 10},
    {'r', 2, 0, &kSmHaOpHandlers, 10},
    {'r', 0, 1, &kSmHaOpHandlers, 0},
    {kAnyType, 13, 0, &kLoginHsmHandlers, 120},
    {kAnyType, 14, 0, &kLogoutHsmHandlers, 120},
    {kAnyType, 15, 0, &kKeyGenHandlers, 120},
    {kAnyType, 23, 0, &kKeyGenHandlers, 120},
    {kAnyType, 27, 0, &kKeyGenHandlers, 120},
    {kAnyType, 69, 0, &kKeyGenHandlers, 120},
    {kAnyType, 155, 0, &kKeyGenHandlers, 120},
    {kAnyType, 226, 0, &kKeyGenHandlers, 120},
    {kAnyType, 231, 0, &kKeyGenHandlers, 120},
    {kAnyType, 130, 0, &kInsMobjHandlers, 120},
    {kAnyType, 241, 0, &kInsMobjHandlers, 120},
    {kAnyType, 21, 0, &kKeyModHandlers, 120},
    {kAnyType, 24, 0, &kSplitKeyHandlers, 120},
    {kAnyType, 25, 0, &kKeyPairGenHandlers, 1080},
    {kAnyType, 45, 0, &kKeyTsHandlers, 120},
    {kAnyType, 191, 0, &kFindSingleKeyHandlers, 120},
    {kAnyType, 205, 0, &kFindKeyHandlers, 120},
    {kAnyType, 218, 0, &kGetTokenHandlers, 120},
    {kAnyType, 219, 0, &kApproveTokenHandlers, 120},
    {kAnyType, 220, 0, &kListTokenHandlers, 120},
    {kAnyType, 222, 0, &kDelTokenHandlers, 120},
    {kAnyType, 266, 0, &kAlwaysAuthHandlers, 0},
};

const HaOpRow *g_rows = kRows;
size_t g_count = sizeof kRows / sizeof kRows[0];

bool matches(const HaOpRow &row, uint8_t msg_type, uint16_t opcode) {
    if ((msg_type == 'r') != (row.msg_type == 'r')) return false;
    return row.any_opcode || row.opcode == opcode;
}

}  // namespace

const HaOpRow *find_ha_op_row(uint8_t msg_type, uint16_t opcode) {
    for (size_t i = 0; i < g_count; ++i)
        if (matches(g_rows[i], msg_type, opcode)) return &g_rows[i];
    return nullptr;
}

void ha_set_op_rows(const HaOpRow *rows, size_t count) {
    g_rows = rows ? rows : kRows;
    g_count = rows ? count : sizeof kRows / sizeof kRows[0];
}

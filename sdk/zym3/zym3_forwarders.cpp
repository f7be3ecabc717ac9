// The Zym3 forwarders, generated from the table's rows; the rows with a
// behaviour of their own are written out in zym3_own_rows.cpp.
#include <cstddef>
#include <type_traits>

#include "zym3.h"
#include "zym3_defaults.h"

using namespace zym3;

#define ZYM3_FORWARD(name, target, params, args) \
    extern "C" StatusCode name params { return target args; }
#define ZYM3_OWN(name, target, params) \
    static_assert(std::is_same<decltype(&name), StatusCode(*) params>::value, #name);
#include "zym3_rows.h"
#undef ZYM3_FORWARD
#undef ZYM3_OWN

namespace zym3 {

const Row *rows(size_t *count) {
    static const Row kRows[] = {
#define ZYM3_FORWARD(name, target, params, args) {#name, #target, false},
#define ZYM3_OWN(name, target, params) {#name, #target, true},
#include "zym3_rows.h"
#undef ZYM3_FORWARD
#undef ZYM3_OWN
    };
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

}  // namespace zym3

// The attribute printers on arbitrary values: every value form of
// dumpAttribute_utils (the whole-list and nested-template forms included),
// dumpTemplate, the parked-object tuple dump and the user-attribute dump.
// Values live in buffers of exactly their length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_input_file.h"
#include "zym2_attributes.h"
#include "zym2_user_attrs.h"

namespace {

FILE *g_sink = nullptr;

const char *const kNames[] = {
    "OBJ_ATTR_ALL",
    "OBJ_ATTR_WRAP_TEMPLATE",
    "OBJ_ATTR_UNWRAP_TEMPLATE",
    "OBJ_ATTR_LABEL",
    "OBJ_ATTR_MODULUS",
    "OBJ_ATTR_KCV",
    "OBJ_ATTR_VALUE_LEN",
    "OBJ_ATTR_CLASS",
    "OBJ_EXT_ATTR1",
    "OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE",
    "NOT_AN_ATTRIBUTE",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    g_sink = std::fopen("/dev/null", "w");
    if (!g_sink) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    std::vector<uint8_t> v(data + 1, data + size);
    uint32_t len = static_cast<uint32_t>(v.size());
    dumpAttribute_utils(g_sink, v.data(), len, name);
    dumpTemplate(g_sink, "T", v.data(), len);
    parseTLVTuplesToFile("/dev/null", v.data(), len);
    dump_user_attr_to_file("/dev/null", v.data(), len, 1);
    return 0;
}

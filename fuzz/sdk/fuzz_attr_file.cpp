// The attribute-file readers on arbitrary file contents: attribute and
// template files (both exponent formats), curve configuration files and
// user-attribute files; whatever they build is then walked by its checker.
#include <cstdint>
#include <cstdlib>

#include "fuzz_input_file.h"
#include "zym2_attributes.h"
#include "zym2_helpers.h"
#include "zym2_user_attrs.h"

namespace {

FuzzInputFile *g_file = nullptr;

// Takes ownership of tmpl and frees it after the walk; a null template is accepted as nothing
// built. A template the checker rejects is tolerated. What aborts is one longer than
// ZYM2_TEMPLATE_MAX, or one the checker accepts with a different entry count than the reader gave,
// when counted is set.
void check_built(uint8_t *tmpl, uint32_t len, uint32_t count, bool counted) {
    if (!tmpl) return;
    if (len > ZYM2_TEMPLATE_MAX) std::abort();
    uint32_t checked = 0;
    if (validate_template_from_user_ext(len, tmpl, &checked, TEMPLATE_OP_FIND) == 0 && counted &&
        checked != count)
        std::abort();
    std::free(tmpl);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_stdout();
    g_file = new FuzzInputFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = g_file->set(data, size);
    for (uint32_t format : {1u, 2u}) {
        uint8_t *tmpl = nullptr;
        uint32_t len = 0, count = 0;
        // A failed read must leave tmpl null, since nobody would free a template handed back with
        // an error.
        if (read_attr_file(path, &tmpl, &len, &count, format) == 0)
            check_built(tmpl, len, count, true);
        else if (tmpl)
            std::abort();
    }
    uint8_t *tmpl = nullptr;
    uint32_t len = 0, count = 0;
    if (read_ec_curve_config(path, &tmpl, &len) == 0) {
        validate_config_pregen_cache_template(tmpl, len, &count);
        // This reader reports no count, so there is none to compare.
        check_built(tmpl, len, 0, false);
    }
    // check_built has freed the curve template, so the stale pointer is cleared before reuse.
    tmpl = nullptr;
    if (read_user_attribute_file(path, &tmpl, &len, &count) == 0) {
        uint32_t checked = 0;
        validate_user_attr_template(tmpl, len, &checked);
        check_built(tmpl, len, count, false);
    }
    return 0;
}

// Helpers every body parser of this folder uses: a size in a refusal's
// text, the refusal itself, and the check that reserved bytes are zero.
#ifndef HSMSIM_BODY_CHECKS_H
#define HSMSIM_BODY_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace hsmsim {

inline std::string size_text(size_t v) {
    return std::to_string(v);
}

// Records why a body is refused; false, for `return refuse_body(...)`.
inline bool refuse_body(std::string *why, std::string text) {
    *why = std::move(text);
    return false;
}

inline bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace hsmsim

#endif

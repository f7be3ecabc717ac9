// A template built from an attribute set into a record's template slot and
// freed (the slot cleared) when it goes out of scope, so that a record form
// frees what it built on every path. One builder's stack; any thread.
#ifndef ZYM2_BUILT_TEMPLATE_H
#define ZYM2_BUILT_TEMPLATE_H

#include <cstdlib>

#include "zym2_attributes.h"
#include "zym2_status.h"

namespace zym2::keys {

class BuiltTemplate {
  public:
    BuiltTemplate(uint8_t **slot, uint32_t *len, uint32_t *count)
        : slot_(slot), len_(len), count_(count) {}
    ~BuiltTemplate() {
        std::free(*slot_);
        *slot_ = nullptr;
    }
    BuiltTemplate(const BuiltTemplate &) = delete;
    BuiltTemplate &operator=(const BuiltTemplate &) = delete;

    // Built and checked for operation `op`: 0, 0x4000008b, or the check's code.
    StatusCode build(const KeyAttrSet &set, uint8_t op) {
        StatusCode rc = build_only(set);
        return rc != ZYM2_SUCCESS ? rc : validateTemplateFromUser2(*len_, *slot_, count_, op);
    }
    // Built only: 0 or 0x4000008b.
    StatusCode build_only(const KeyAttrSet &set) {
        *slot_ = CreateTemplate(&set, len_, count_);
        return *slot_ ? ZYM2_SUCCESS : ZYM2_ERR_TEMPLATE_SETUP;
    }

  private:
    uint8_t **slot_;
    uint32_t *len_;
    uint32_t *count_;
};

}  // namespace zym2::keys

#endif

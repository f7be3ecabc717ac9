// The declaration records of the command grammar: one row per command
// (word, modes, visibility, arguments, handler, help mask and text), from
// which the node chains, the help rows and completion all come.
#ifndef AMBERW_GRAMMAR_DECL_H
#define AMBERW_GRAMMAR_DECL_H

#include <cstdint>

#include "libcommand.h"

namespace amberw {

enum class ArgKind : uint8_t { None, Keyword, Str, U32, U64 };

// One word after the command. Brackets: `opens` optional groups begin
// before it and `closes` end after it. `either` starts the second form of
// a command whose words take one of two forms.
struct ArgDecl {
    const char *name;
    ArgKind kind;
    int32_t index;
    CmdValidator validator;
    void *user_data;
    CmdVisibilityFn visibility;
    uint64_t flags;
    uint8_t opens;
    uint8_t closes;
    bool either;
    bool secret;
    const char *help;

    constexpr ArgDecl opt(uint8_t n = 1) const {
        ArgDecl a = *this;
        a.opens = static_cast<uint8_t>(a.opens + n);
        return a;
    }
    constexpr ArgDecl close(uint8_t n = 1) const {
        ArgDecl a = *this;
        a.closes = static_cast<uint8_t>(a.closes + n);
        return a;
    }
    constexpr ArgDecl check(CmdValidator v, void *data = nullptr) const {
        ArgDecl a = *this;
        a.validator = v;
        a.user_data = data;
        return a;
    }
    constexpr ArgDecl or_else() const {
        ArgDecl a = *this;
        a.either = true;
        return a;
    }
    constexpr ArgDecl password() const {
        ArgDecl a = *this;
        a.secret = true;
        return a;
    }
    constexpr ArgDecl with_help(const char *h) const {
        ArgDecl a = *this;
        a.help = h;
        return a;
    }
};

constexpr ArgDecl str(const char *name, int32_t index) {
    return {name, ArgKind::Str, index, nullptr, nullptr, nullptr, 0, 0, 0, false, false, ""};
}
constexpr ArgDecl u32(const char *name, int32_t index) {
    return {name, ArgKind::U32, index, nullptr, nullptr, nullptr, 0, 0, 0, false, false, ""};
}
constexpr ArgDecl u64(const char *name, int32_t index) {
    return {name, ArgKind::U64, index, nullptr, nullptr, nullptr, 0, 0, 0, false, false, ""};
}
constexpr ArgDecl keyword(const char *name, CmdVisibilityFn vis = nullptr, uint64_t flags = 0) {
    return {name, ArgKind::Keyword, 0, nullptr, nullptr, vis, flags, 0, 0, false, false, ""};
}

constexpr int kMaxDeclArgs = 14;
constexpr uint8_t kMode0 = 1, kMode1 = 2, kMode2 = 4;

struct CommandDecl {
    const char *word;
    uint8_t modes;  // kMode0 | kMode1 | kMode2
    CmdVisibilityFn visibility;
    CmdEndHandler handler;
    uint32_t help_mask;     // 0: no help row of its own
    const char *help_text;  // usage and description
    ArgDecl args[kMaxDeclArgs];
};

// The rows in registration order; *count gets their number.
const CommandDecl *command_decls(int *count);

}  // namespace amberw

#endif

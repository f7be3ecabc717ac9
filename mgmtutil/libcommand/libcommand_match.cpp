// Splitting a line into words and matching one word against a typed
// argument node; the handlers' accessors of the parsed values.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libcommand.h"

namespace amberw {

// Holds the one shared result of splitting a line and decides whether a word fits an argument
// node. xstrtok refills parser_command, the word count and the offsets on each call, so a second
// split replaces the words of the first. libcommand_match_arg tests a word with the node's
// validator or, without one, by type, and answers none, partial or full. The accessors then read
// typed slots of a ParsedCommand that are marked as set.
char parser_command[kMaxWords][kMaxWordLen + 1];

namespace {

int g_word_count = 0;
int g_word_offset[kMaxWords];

bool all_digits(const char *w) {
    // Refusing an empty word and a sign matters to the callers: strtoull would take "-1" and wrap
    // it round.
    if (!*w) return false;
    for (; *w; ++w)
        if (!std::isdigit(static_cast<unsigned char>(*w))) return false;
    return true;
}

// Widest output a validator may leave for a type; -1 = no limit.
int slot_width(CmdArgType t) {
    switch (t) {
        case CmdArgType::Ipv4:
        case CmdArgType::U32:
        case CmdArgType::Int32:
            return 4;
        case CmdArgType::U64:
        case CmdArgType::Int64:
            return 8;
        case CmdArgType::String:
            return kStringSlot - 1;
        default:
            return -1;
    }
}

int match_ipv4(const char *w) {
    int parts = 0, digits = 0, value = 0;
    for (const char *p = w;; ++p) {
        if (*p == '.' || *p == 0) {
            if (digits == 0) {
                // ".." or a leading dot never match; an empty tail after a
                // dot is a prefix still being typed.
                if (*p == '.' || parts == 0) return kMatchNone;
                return kMatchPartial;
            }
            ++parts;
            if (*p == 0) return parts == 4 ? kMatchFull : kMatchPartial;
            if (parts == 4) return kMatchNone;  // a fifth part begins
            digits = value = 0;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p))) return kMatchNone;
        value = value * 10 + (*p - '0');
        if (++digits > 3 || value > 255) return kMatchNone;
    }
}

int match_signed(const char *w, bool wide) {
    char *end = nullptr;
    // strtoll and strtol set errno on overflow but do not clear it on success, so it must be
    // zeroed before the call.
    errno = 0;
    if (wide) {
        long long v = std::strtoll(w, &end, 10);
        if (*w && end && *end == 0 && errno == 0) return kMatchFull;
        std::printf("strtoll returned: %lld\n", v);
        return kMatchNone;
    }
    long v = std::strtol(w, &end, 10);
    if (*w && end && *end == 0 && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) return kMatchFull;
    std::printf("strtol returned: %ld\n", v);
    return kMatchNone;
}

int match_by_type(const CommandNode *n, const char *w) {
    switch (n->arg_type) {
        case CmdArgType::String:
            return std::strlen(w) <= kStringSlot - 1 ? kMatchFull : kMatchNone;
        case CmdArgType::U32:
            if (!all_digits(w)) return kMatchNone;
            errno = 0;
            // strtoull sees the whole value even where long has 32 bits: 4294967295 matches and
            // 4294967296 does not.
            return std::strtoull(w, nullptr, 10) <= UINT32_MAX && errno == 0 ? kMatchFull
                                                                             : kMatchNone;
        case CmdArgType::U64:
            // A value past the top saturates, as the conversion does.
            return all_digits(w) ? kMatchFull : kMatchNone;
        case CmdArgType::Int32:
            return match_signed(w, false);
        case CmdArgType::Int64:
            return match_signed(w, true);
        case CmdArgType::Range: {
            char *end = nullptr;
            uint32_t v = static_cast<uint32_t>(std::strtoul(w, &end, 10));
            if (!*w || *end) return kMatchNone;
            return v >= n->range_min && v <= n->range_max ? kMatchFull : kMatchNone;
        }
        case CmdArgType::Ipv4:
            return match_ipv4(w);
        default:
            return kMatchNone;
    }
}

}  // namespace

int xstrtok(const char *line) {
    // Clearing the whole table ends each word with a zero byte and leaves unused entries empty,
    // which is what the loops over the words stop at.
    std::memset(parser_command, 0, sizeof parser_command);
    g_word_count = 0;
    if (!line) return 8;
    const char *p = line;
    while (*p == ' ') ++p;
    bool trailing = p != line && *p == 0;
    while (*p) {
        if (g_word_count == kMaxWords) return 9;
        const char *start = p;
        while (*p && *p != ' ') ++p;
        size_t len = static_cast<size_t>(p - start);
        if (len > kMaxWordLen) return 9;
        std::memcpy(parser_command[g_word_count], start, len);
        g_word_offset[g_word_count++] = static_cast<int>(start - line);
        while (*p == ' ') ++p;
        trailing = *p == 0 && p[-1] == ' ';
    }
    // A trailing blank adds an empty last word: "show ver " gives "show" at 0, "ver" at 5 and an
    // empty word at 9, so the count is 3, not 2. It needs a free entry like any other word.
    if (trailing) {
        if (g_word_count == kMaxWords) return 9;
        g_word_offset[g_word_count++] = static_cast<int>(p - line);
    }
    return 0;
}

int xstrtok_count() {
    return g_word_count;
}

int xstrtok_offset(int word) {
    return word >= 0 && word < g_word_count ? g_word_offset[word] : -1;
}

int libcommand_match_arg(CommandNode *n, const char *word, char *out, int *out_len) {
    char area[kValidatorOut];
    int len_local = 0;
    if (!out) out = area;
    if (!out_len) out_len = &len_local;
    std::memset(out, 0, kValidatorOut);
    *out_len = static_cast<int>(std::strlen(word));
    if (!n->validator) return match_by_type(n, word);
    // A validator replaces the check by type. *out_len is preset to the word's length, so a U32
    // validator has to set it: for "12345" the preset 5 exceeds the 4 allowed and the word is
    // refused.
    int rc = n->validator(word, n->user_data, out, out_len);
    int width = slot_width(n->arg_type);
    if (width >= 0 && (*out_len > width || *out_len < 0)) return kMatchNone;
    return rc;
}

namespace {

bool usable(ParsedCommand *cmd, int index) {
    return cmd && index >= 0 && index < kArgSlots && cmd->is_set[index] == 1;
}

}  // namespace

// is_set is kept per index, not per type, so the accessor must be the one for the node's type. On
// -1 *out is left as it was.
#define AW_ACCESSOR(fn, type, field)                   \
    int fn(ParsedCommand *cmd, int index, type *out) { \
        if (!usable(cmd, index)) return -1;            \
        *out = cmd->field[index];                      \
        return 0;                                      \
    }
AW_ACCESSOR(libcommand_uint32val, uint32_t, u32_values)
AW_ACCESSOR(libcommand_uint64val, uint64_t, u64_values)
AW_ACCESSOR(libcommand_int32val, int32_t, int32_values)
AW_ACCESSOR(libcommand_int64val, int64_t, int64_values)
AW_ACCESSOR(libcommand_ipaddr, uint32_t, ip_values)
AW_ACCESSOR(libcommand_rangeval, uint32_t, range_values)
#undef AW_ACCESSOR

const char *libcommand_string(ParsedCommand *cmd, int index) {
    // Points into cmd, which libcommand_execute_command frees after the handler returns.
    return usable(cmd, index) ? cmd->string_values[index] : nullptr;
}

int libcommand_is_value_set(ParsedCommand *cmd, int index) {
    return cmd && index >= 0 && index < kArgSlots ? cmd->is_set[index] : 0;
}

}  // namespace amberw

// Runs one line: split, history, word-by-word matching against the mode's
// tree, storing typed values, and the handler call behind the shell's
// pre-command hook. Password words are masked in the history record.
#include <arpa/inet.h>
#include <editline/readline.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommand.h"

namespace amberw {

namespace {

// Takes a typed line through to its handler. libcommand_execute_command splits the line into
// parser_command, match_words goes down the mode's lists one level per word, store_value puts
// argument values into a ParsedCommand, and run_end calls the hooks and the end handler. LineMatch
// carries what matching learns to the error messages and the history record. The split words are
// global state that a handler may overwrite, so the line is split again before history_text reads
// them.
LibcommandHooks g_hooks{};

bool is_prefix(const char *word, const char *name) {
    return std::strncmp(name, word, std::strlen(word)) == 0;
}

// What one line's matching has learned so far.
struct LineMatch {
    ParsedCommand *cmd;
    std::string first_name;  // first help-table command name of the line
    std::string candidates;  // names for the ambiguity message
    bool masked[kMaxWords];
};

// Counts the nodes of `list` that `word` matches (step b); the last one
// counted is returned through *only.
int count_matches(ListCell *list, const char *word, LineMatch *m, CommandNode **only) {
    int count = 0;
    for (ListCell *c = list; c; c = c->next) {
        CommandNode *n = c->node;
        if (n->kind == CmdNodeKind::Argument) {
            // With null outputs the converted value is thrown away. A validator can run several
            // times for one word (here, in the rescan, in match_words and in store_value), so it
            // must give the same answer each time.
            int r = libcommand_match_arg(n, word, nullptr, nullptr);
            if (r == kMatchPartial || r == kMatchFull) {
                ++count;
                *only = n;
            }
            continue;
        }
        if (!is_prefix(word, n->name)) continue;
        if (n->kind == CmdNodeKind::Keyword && g_hooks.help_cmd_api &&
            g_hooks.help_cmd_api(n->name, nullptr) == 1) {
            if (m->first_name.empty()) m->first_name = n->name;
            if (!m->candidates.empty()) m->candidates += "\n";
            m->candidates += n->name;
        }
        if (n->visibility && n->visibility() == CmdVisibility::Hidden) continue;
        m->cmd->keyword_flags |= n->flags;
        ++count;
        *only = n;
    }
    return count;
}

// The rescan of an ambiguous word (step e): an exact keyword or a full
// argument match wins at once; a string argument is only the fall-back.
CommandNode *resolve_ambiguous(ListCell *list, const char *word) {
    CommandNode *fallback = nullptr;
    for (ListCell *c = list; c; c = c->next) {
        CommandNode *n = c->node;
        if (n->kind == CmdNodeKind::Argument && n->arg_type == CmdArgType::String) {
            // The whole list is scanned before settling for a string argument, since an exact
            // keyword may stand later in it. With a visible keyword "all" beside a string
            // argument, "all" picks the keyword and "al" becomes the string.
            if (libcommand_match_arg(n, word, nullptr, nullptr) != kMatchNone) fallback = n;
        } else if (n->kind == CmdNodeKind::Argument) {
            if (libcommand_match_arg(n, word, nullptr, nullptr) == kMatchFull) return n;
        } else if (std::strcmp(n->name, word) == 0) {
            return n;
        }
    }
    return fallback;
}

void store_value(CommandNode *n, const char *word, ParsedCommand *cmd) {
    int i = n->arg_index;
    cmd->is_set[i] = 1;
    if (n->validator) {
        char out[kValidatorOut];
        int len = 0;
        // The stored value is what the validator wrote to out, not the word itself. The return
        // code is not needed, because match_words has already refused a word that does not match.
        libcommand_match_arg(n, word, out, &len);
        size_t width = 0;
        void *slot = nullptr;
        switch (n->arg_type) {
            case CmdArgType::String:
                slot = cmd->string_values[i], width = kStringSlot - 1;
                break;
            case CmdArgType::U32:
                slot = &cmd->u32_values[i], width = 4;
                break;
            case CmdArgType::U64:
                slot = &cmd->u64_values[i], width = 8;
                break;
            case CmdArgType::Int32:
                slot = &cmd->int32_values[i], width = 4;
                break;
            case CmdArgType::Int64:
                slot = &cmd->int64_values[i], width = 8;
                break;
            case CmdArgType::Ipv4:
                slot = &cmd->ip_values[i], width = 4;
                break;
            case CmdArgType::Range:
                slot = &cmd->range_values[i], width = 4;
                break;
            default:
                return;
        }
        // The length is brought into 0..width before the copy. This matters for Range, whose
        // output length libcommand_match_arg does not limit: a validator that leaves the preset
        // length for "12345" reports 5, and 4 bytes are copied. For a string, width leaves the
        // slot's last zero byte in place.
        size_t n_copy = len < 0 ? 0 : static_cast<size_t>(len);
        if (n_copy > width) n_copy = width;
        if (n_copy > sizeof out) n_copy = sizeof out;
        std::memcpy(slot, out, n_copy);
        return;
    }
    switch (n->arg_type) {
        case CmdArgType::String:
            std::strncpy(cmd->string_values[i], word, kStringSlot - 1);
            break;
        case CmdArgType::U32:
            cmd->u32_values[i] = static_cast<uint32_t>(std::strtoul(word, nullptr, 10));
            break;
        case CmdArgType::U64:
            cmd->u64_values[i] = std::strtoull(word, nullptr, 10);
            break;
        case CmdArgType::Int32:
            cmd->int32_values[i] = static_cast<int32_t>(std::strtol(word, nullptr, 10));
            break;
        case CmdArgType::Int64:
            cmd->int64_values[i] = std::strtoll(word, nullptr, 10);
            break;
        case CmdArgType::Range:
            cmd->range_values[i] = static_cast<uint32_t>(std::strtoul(word, nullptr, 10));
            break;
        case CmdArgType::Ipv4: {
            in_addr a{};
            // s_addr is in network byte order, so a handler must convert it before doing
            // arithmetic on it.
            if (inet_aton(word, &a)) cmd->ip_values[i] = a.s_addr;
            break;
        }
        default:
            break;
    }
}

int run_end(CommandNode *end, LineMatch *m) {
    int code = 0;
    if (globals.mode == 0 && g_hooks.check_global_mode_command)
        code = g_hooks.check_global_mode_command(m->first_name.c_str());
    // A non-zero result stops the handler and becomes the command's result. after_command still
    // runs then, so its call is no sign that the handler ran.
    int rc = g_hooks.pre_command ? g_hooks.pre_command(code) : 0;
    if (rc == 0) rc = end->end_handler ? end->end_handler(m->cmd) : 0;
    if (g_hooks.after_command) g_hooks.after_command();
    return rc;
}

int unmatched(LineMatch *m, const char *word) {
    if (!m->first_name.empty()) {
        char text[2048] = {};
        // The hook is given no buffer size, so its text must fit in 2048 bytes with the
        // terminator.
        if (g_hooks.help_cmd_api) g_hooks.help_cmd_api(m->first_name.c_str(), text);
        std::printf("\n%s failed: Invalid params\n", m->first_name.c_str());
        std::fflush(stdout);
        std::fprintf(globals.out, "Command Usage:\n%s\n", text);
        return 2;
    }
    std::fprintf(globals.out, "Invalid command \"%s\". Use 'help' to see the supported commands.\n",
                 word);
    return 8;
}

int count_ends(ListCell *list, CommandNode **end) {
    int n = 0;
    for (; list; list = list->next)
        if (list->node->kind == CmdNodeKind::End) {
            ++n;
            *end = list->node;
        }
    return n;
}

int match_words(LineMatch *m) {
    int w = 0;
    // A leading "no" must be typed in full. It is then skipped, so for "no port 5" matching starts
    // at "port", in the same top-level list that "port 5" uses.
    if (std::strcmp(parser_command[0], "no") == 0) {
        m->cmd->positive = 0;
        w = 1;
    } else {
        m->cmd->positive = 1;
    }
    ListCell *list = cmd_chain_head[globals.mode];
    for (; w < kMaxWords && parser_command[w][0]; ++w) {
        const char *word = parser_command[w];
        const char *previous = w > 0 ? parser_command[w - 1] : word;
        if (!list) return unmatched(m, word);
        CommandNode *chosen = nullptr;
        int count = count_matches(list, word, m, &chosen);
        if (count == 0) return unmatched(m, word);
        if (count > 1) {
            chosen = resolve_ambiguous(list, word);
            if (!chosen) {
                std::fprintf(globals.out,
                             "Ambiguous command: \"%s\"\nCommand could be either of the "
                             "following\n%s\n",
                             word, m->candidates.c_str());
                return 3;
            }
        }
        if (chosen->kind == CmdNodeKind::Argument) {
            if (libcommand_match_arg(chosen, word, nullptr, nullptr) == kMatchNone) {
                std::fprintf(globals.out,
                             "Invalid command \"%s\". Use 'help' to see supported commands. \n",
                             previous);
                return 8;
            }
            store_value(chosen, word, m->cmd);
            // The literal word "-hpswd" stays readable in the history even where the argument is
            // secret.
            if (chosen->secret && std::strcmp(word, "-hpswd") != 0) m->masked[w] = true;
        } else if (chosen->kind == CmdNodeKind::End) {
            return run_end(chosen, m);
        } else if (chosen->kind != CmdNodeKind::Keyword) {
            std::fprintf(globals.out, "Unsupported Command\n");
            return 4;
        }
        list = chosen->children;
        // When the end node is the sole continuation the command runs at once, and a further word
        // is refused with code 1. The empty word left by a trailing blank does not count as one.
        if (list && !list->next && list->node->kind == CmdNodeKind::End) {
            if (w + 1 < kMaxWords && parser_command[w + 1][0]) {
                std::fprintf(globals.out, "\"%s\" Invalid Command \n", parser_command[w + 1]);
                return 1;
            }
            return run_end(list->node, m);
        }
    }
    CommandNode *end = nullptr;
    // The words ran out where more could follow, for instance before an optional argument. One end
    // node among the choices makes the line complete as it stands; otherwise the last word is
    // reported.
    if (count_ends(list, &end) == 1) return run_end(end, m);
    const char *last = w > 0 ? parser_command[w - 1] : parser_command[0];
    return unmatched(m, last);
}

// The line as the history keeps it: each password word matched as such
// replaced by "********".
std::string history_text(const char *line, const LineMatch &m) {
    std::string out;
    size_t at = 0;
    for (int w = 0; w < xstrtok_count(); ++w) {
        if (!m.masked[w]) continue;
        // Here at is the first character not yet copied. In "login bob pw1" with word 2 masked,
        // start is 10, so "login bob " is copied, the stars follow, and at becomes 13, the end of
        // the line.
        size_t start = static_cast<size_t>(xstrtok_offset(w));
        out.append(line + at, start - at);
        out += "********";
        at = start + std::strlen(parser_command[w]);
    }
    return out + (line + at);
}

void record_history(const char *line, const LineMatch &m) {
    // Trimming comes before the new line is added: with history_size 100 and 101 entries the limit
    // is set to 50 and the oldest entries go.
    if (!globals.history_on || history_length > globals.history_size)
        stifle_history(history_length / 2);
    add_history(history_text(line, m).c_str());
}

}  // namespace

void libcommand_set_hooks(const LibcommandHooks &hooks) {
    g_hooks = hooks;
}

int libcommand_execute_command(const char *line) {
    // Zeroed memory is relied on: is_set starts at 0 and string slots end in a zero byte.
    auto *cmd = static_cast<ParsedCommand *>(std::calloc(1, sizeof(ParsedCommand)));
    if (!cmd) return 9;
    if (globals.mode >= kMaxModes || !cmd_chain_head[globals.mode]) {
        std::free(cmd);
        return 5;
    }
    if (!line) {
        std::free(cmd);
        return 1;
    }
    if (int rc = xstrtok(line)) {
        std::printf("Invalid command, command exceeds maximum length %d\n", kMaxWordLen);
        std::fflush(stdout);
        std::free(cmd);
        return rc;
    }
    // The words are kept aside: a handler may split other text (path-based
    // registration, completion) before the history is written.
    std::string kept(line);
    LineMatch m{cmd, {}, {}, {}};
    int rc = match_words(&m);
    // Restores the words, count and offsets of this line, so that the indexes in masked fit again.
    // The record is written whatever the result was.
    xstrtok(kept.c_str());
    record_history(kept.c_str(), m);
    // The handler has returned by now; it must not have kept cmd or a pointer from
    // libcommand_string.
    std::free(cmd);
    return rc;
}

}  // namespace amberw

// Completion over the line editor's buffer and cursor: walks the words of
// the line to the list of candidates and hands their names out one by one.
#include <editline/readline.h>

#include <cstdlib>
#include <cstring>

#include "libcommand.h"

namespace amberw {

namespace {

// Supplies the line editor with completion candidates. The editor calls the generator with state 0
// first and then repeatedly until it returns null. The first call splits the line up to the cursor
// and walks the current mode's nodes word by word, leaving the candidates in partmatch_head; the
// calls hand out one name each through partmatch_cursor. The split refills the engine's shared
// word table, so words from an earlier split are lost once completion runs.
ListCell *partmatch_head = nullptr;
ListCell *partmatch_cursor = nullptr;

bool offered(const CommandNode *n) {
    if (!n->visibility) return true;
    // A Disconnected keyword still counts as offered; only Unlisted and Hidden are held back.
    CmdVisibility v = n->visibility();
    return v != CmdVisibility::Unlisted && v != CmdVisibility::Hidden;
}

void copy_list(ListCell *from) {
    for (; from; from = from->next) libcommand_list_add_tail(&partmatch_head, from->node);
}

// The nodes of `list` that `word` may still become (step 4).
void collect(ListCell *list, const char *word, ListCell **out) {
    size_t len = std::strlen(word);
    for (; list; list = list->next) {
        CommandNode *n = list->node;
        // An End node stands for the end of a command, so there is no word to complete.
        if (n->kind == CmdNodeKind::End) continue;
        bool match = n->kind == CmdNodeKind::Argument
                         ? libcommand_match_arg(n, word, nullptr, nullptr) != kMatchNone
                         : std::strncmp(n->name, word, len) == 0 && offered(n);
        if (match) libcommand_list_add_tail(out, n);
    }
}

// Settles several matches. An exact keyword or a fully matching non-string argument wins at once,
// while a string argument is only a fallback because it accepts almost any word. Null means
// ambiguous: "se" with the keywords "set" and "server".
CommandNode *pick(ListCell *matches, const char *word) {
    CommandNode *fallback = nullptr;
    for (ListCell *c = matches; c; c = c->next) {
        CommandNode *n = c->node;
        if (n->kind == CmdNodeKind::Argument) {
            if (libcommand_match_arg(n, word, nullptr, nullptr) == kMatchFull &&
                n->arg_type != CmdArgType::String)
                return n;
            if (n->arg_type == CmdArgType::String) fallback = n;
        } else if (std::strcmp(n->name, word) == 0) {
            return n;
        }
    }
    return fallback;
}

void unrecognized() {
    std::fprintf(globals.out, "\n%% Unrecognized Command");
    std::fflush(globals.out);
}

// Fills partmatch_head from the line up to the cursor.
void find_candidates() {
    ListCell *list = cmd_chain_head[globals.mode];
    const char *buf = rl_line_buffer ? rl_line_buffer : "";
    size_t point = rl_point < 0 ? 0 : static_cast<size_t>(rl_point);
    if (point > std::strlen(buf)) point = std::strlen(buf);
    if (point == 0 || buf[0] == 0) return copy_list(list);
    char line[kMaxWords * (kMaxWordLen + 1)];
    std::snprintf(line, sizeof line, "%.*s", static_cast<int>(point), buf);
    if (xstrtok(line) != 0) return;
    int count = xstrtok_count();
    // A blank before the cursor means the last word is finished, so its successors are wanted and
    // not its completions.
    bool after_blank = line[point - 1] == ' ';
    int w = 0;
    // A leading "no" is stepped over, so "no x" walks the same nodes as "x"; "no" by itself lists
    // the top level.
    if (std::strcmp(parser_command[0], "no") == 0) {
        if (count == 1 || (count == 2 && !parser_command[1][0])) return copy_list(list);
        w = 1;
    }
    for (; w < count && parser_command[w][0]; ++w) {
        const char *word = parser_command[w];
        bool last = w + 1 >= count || !parser_command[w + 1][0];
        if (!list) return unrecognized();
        ListCell *matches = nullptr;
        collect(list, word, &matches);
        if (!matches) return unrecognized();
        // A single match is taken even when the word is only a prefix, so abbreviated words still
        // lead to the next level.
        CommandNode *chosen = matches->next ? pick(matches, word) : matches->node;
        if (!chosen) {
            if (last && after_blank) {
                libcommand_list_free(&matches);
                std::fprintf(globals.out, "\n%% Ambiguous command");
                std::fflush(globals.out);
                return;
            }
            // The list passes to partmatch_head, which the generator frees, so it must not be
            // freed here.
            partmatch_head = matches;
            return;
        }
        if (last && !after_blank) {
            partmatch_head = matches;  // the word is still being typed
            return;
        }
        libcommand_list_free(&matches);
        list = chosen->children;
        // For "show " this offers the children of "show"; for "show st" the walk goes on and
        // completes "st" among them.
        if (last) return copy_list(list);
    }
}

}  // namespace

char *libcommand_command_generator(const char *, int state) {
    if (state == 0) {
        libcommand_list_free(&partmatch_head);
        partmatch_cursor = nullptr;
        if (globals.mode >= kMaxModes || !cmd_chain_head[globals.mode]) return nullptr;
        find_candidates();
        // A single candidate is only handed out when it is a keyword that
        // completion may show.
        if (partmatch_head && !partmatch_head->next) {
            CommandNode *n = partmatch_head->node;
            // An argument's name is only a placeholder, and as the sole candidate the editor would
            // insert it into the line.
            bool quiet = n->kind != CmdNodeKind::Keyword ||
                         (n->visibility && n->visibility() == CmdVisibility::Unlisted);
            if (quiet) libcommand_list_free(&partmatch_head);
        }
        partmatch_cursor = partmatch_head;
    }
    if (!partmatch_cursor) {
        libcommand_list_free(&partmatch_head);
        return nullptr;
    }
    // The editor frees each string it receives, so it must get a heap copy and not the node's own
    // name.
    char *copy = strdup(partmatch_cursor->node->name);
    partmatch_cursor = partmatch_cursor->next;
    return copy;
}

char **libcommand_completion_function(const char *text, int, int) {
    // Keeps the editor from falling back to file name completion when there are no candidates.
    rl_attempted_completion_over = 1;
    char **matches = rl_completion_matches(text, libcommand_command_generator);
    if (!matches) {
        std::fprintf(globals.out, "\n");
        std::fflush(globals.out);
        std::printf("\n");
        std::fflush(stdout);
    }
    return matches;
}

}  // namespace amberw

// Turns the declaration table into node chains and registers them, in
// table order, in every mode a row names; removes them at the end. The
// help rows come from the same table, in listing order.
#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <vector>

#include "cli_shell.h"
#include "grammar_decl.h"

namespace amberw {

namespace {

// Command keyword, its words and its end node.
constexpr int kNodesPerCommand = kMaxDeclArgs + 2;
constexpr int kMaxCommands = 96;

CommandNode g_nodes[kMaxCommands][kNodesPerCommand];
int g_built = 0;

int arg_count(const CommandDecl &d) {
    int n = 0;
    while (n < kMaxDeclArgs && d.args[n].kind != ArgKind::None) ++n;
    return n;
}

// The node the line may skip to from an optional group that begins at
// word i: the first word after the group's closing bracket, else the end.
int after_group(const CommandDecl &d, int i, int n) {
    int depth = d.args[i].opens;
    for (int j = i;; ++j) {
        depth -= d.args[j].closes;
        if (depth <= 0 || j + 1 >= n) return j + 1;
        depth += d.args[j + 1].opens;
    }
}

int build_word(CommandNode *node, const ArgDecl &a, CommandNode *next, CommandNode *alt) {
    int rc = 1;
    if (a.kind == ArgKind::Keyword) {
        rc = libcommand_build_token_command_with_flag(node, next, alt, a.name, a.help, a.visibility,
                                                      a.flags);
    } else if (a.kind != ArgKind::None) {
        CmdArgType type = a.kind == ArgKind::Str   ? CmdArgType::String
                          : a.kind == ArgKind::U32 ? CmdArgType::U32
                                                   : CmdArgType::U64;
        rc = libcommand_build_arg_command(node, type, next, alt, a.name, a.help, a.validator,
                                          a.user_data, a.index);
    }
    if (rc == 0) node->secret = a.secret;
    return rc;
}

// The keyword's own help (kept with the node, never shown): only exit and
// quit carry one.
const char *keyword_help(const CommandDecl &d) {
    if (d.handler == exit_cmd_fun) return "Exit from the current mode";
    if (d.handler == quit_cmd_fun) return "Quit from the application";
    return "";
}

// Builds one row's chain into nodes[0..n+1]: keyword, words, end node.
void build_chain(const CommandDecl &d, CommandNode *nodes) {
    int n = arg_count(d);
    CommandNode *end = &nodes[n + 1];
    libcommand_build_end_command(end, d.handler);
    auto word = [&](int i) { return i < n ? &nodes[i + 1] : end; };
    // Where a two-form command's second form begins (none: n).
    int second = n;
    for (int i = 0; i < n; ++i)
        if (d.args[i].either) second = i;
    for (int i = n - 1; i >= 0; --i) {
        CommandNode *next = i + 1 == second ? end : word(i + 1);
        CommandNode *alt = &libcommand_no_alt;
        if (d.args[i].opens) alt = word(after_group(d, i, n));
        if (i == 0 && second < n) alt = word(second);
        if (build_word(&nodes[i + 1], d.args[i], next, alt))
            std::printf("Unable to add command, '%s'\n", d.word);
    }
    libcommand_build_token_command(&nodes[0], word(0), &libcommand_no_alt, d.word, keyword_help(d),
                                   d.visibility);
}

bool is_exit_or_quit(const CommandDecl &d) {
    return d.handler == exit_cmd_fun || d.handler == quit_cmd_fun;
}

void build_all() {
    if (g_built) return;
    int count = 0;
    const CommandDecl *rows = command_decls(&count);
    for (int r = 0; r < count && r < kMaxCommands; ++r) build_chain(rows[r], g_nodes[r]);
    g_built = count;
}

// Registers (or removes) the rows that `pick` selects in their modes.
template <typename Pick>
void for_rows(Pick pick, bool add) {
    build_all();
    int count = 0;
    const CommandDecl *rows = command_decls(&count);
    for (int r = 0; r < count && r < kMaxCommands; ++r) {
        if (!pick(rows[r])) continue;
        for (uint32_t mode = 0; mode < 3; ++mode) {
            if (!(rows[r].modes & (1u << mode))) continue;
            if (!add) {
                libcommand_del_command(mode, g_nodes[r]);
            } else if (libcommand_add_command(mode, g_nodes[r]) != 0) {
                std::printf("Unable to add command, '%s'\n", rows[r].word);
            }
        }
    }
}

bool is_global_only(const CommandDecl &d) {
    return d.handler == info_server_cmd_end_func || (d.modes == kMode0 && d.help_mask == 0);
}

bool is_hsm_command(const CommandDecl &d) {
    return !is_exit_or_quit(d) && !is_global_only(d);
}

std::vector<HelpRow> make_help_rows() {
    int count = 0;
    const CommandDecl *rows = command_decls(&count);
    std::vector<HelpRow> out;
    for (int r = 0; r < count; ++r)
        if (rows[r].help_mask) out.push_back({rows[r].word, rows[r].help_text, rows[r].help_mask});
    std::stable_sort(out.begin(), out.end(), [](const HelpRow &a, const HelpRow &b) {
        return strcasecmp(a.name, b.name) < 0;
    });
    return out;
}

}  // namespace

const HelpRow *help_rows(int *count) {
    static const std::vector<HelpRow> rows = make_help_rows();
    *count = static_cast<int>(rows.size());
    return rows.data();
}

void add_exit_quit_commands() {
    for_rows(is_exit_or_quit, true);
}

void del_exit_quit_commands() {
    for_rows(is_exit_or_quit, false);
}

int add_global_mode_commands() {
    for_rows(is_global_only, true);
    return 0;
}

// "server" and "reconnect" come first in the table's order of the rest.
int add_server_mode_commands() {
    for_rows(is_hsm_command, true);
    return 0;
}

void del_global_mode_commands() {
    for_rows(is_global_only, false);
}

void del_server_mode_commands() {
    for_rows(is_hsm_command, false);
}

}  // namespace amberw

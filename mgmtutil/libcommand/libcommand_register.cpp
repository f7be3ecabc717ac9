// Engine set-up, node builders, registration per mode with the insertion
// rule, deletion, and the settings accessors. Nodes are static and never
// freed here; only the list cells that link them are.
#include <editline/readline.h>

#include <cstdlib>
#include <cstring>

#include "libcommand.h"

namespace amberw {

// Turns nodes described by their next and alternative links into the per-mode child lists that
// matching walks. The builders fill a node, the add functions link it and what follows it into
// lists, and the delete functions unlink it and free those lists. A node must therefore be built
// before it is added. A chain ends at null or at libcommand_no_alt. The globals struct holds the
// mode, state, prompt and output stream shared with command execution, and libcommand_initialize
// resets it.
ListCell *cmd_chain_head[kMaxModes];
LibcommandGlobals globals;
CommandNode libcommand_no_alt;

namespace {

bool is_alt(const CommandNode *n) {
    return n && n != &libcommand_no_alt;
}

// Fills a cleared node; the node is untouched when a check fails.
int build_node(CommandNode *node, CmdNodeKind kind, CmdArgType type, CommandNode *next,
               CommandNode *alt, const char *name, const char *help, int32_t index) {
    if (!node || !name || std::strlen(name) > kMaxWordLen) return 1;
    if (help && std::strlen(help) > kNodeHelpLen - 1) return 1;
    // store_value indexes its arrays with this value unchecked, so a bad index has to be refused
    // here.
    if (kind == CmdNodeKind::Argument && (index < 0 || index >= kArgSlots)) return 1;
    // Clears children, validator, visibility and handler too, so the builders set their own fields
    // after this call. A node already in a tree must not be built again, as its child list would
    // be lost.
    std::memset(node, 0, sizeof *node);
    node->kind = kind;
    node->arg_type = type;
    node->next = next;
    node->alternative = alt;
    std::strcpy(node->name, name);
    if (help) std::strcpy(node->help, help);
    node->arg_index = index;
    return 0;
}

// The insertion rule: each node of the chain goes into the current list,
// its alternative chain beside it, then the walk goes on in its children.
int insert_chain(ListCell **list, CommandNode *n) {
    // Example: A is added with A.next = B, B.alternative = C, and both B and C lead to D. B and C
    // land in A's children, and D in the children of each. D is walked twice, so its own children
    // are appended twice; del_duplicate_commands removes the extras.
    for (; is_alt(n); list = &n->children, n = n->next) {
        if (int rc = libcommand_list_add_tail(list, n)) return rc;
        if (is_alt(n->alternative))
            if (int rc = insert_chain(list, n->alternative)) return rc;
    }
    return 0;
}

int check_mode(uint32_t mode, bool need_commands) {
    if (mode >= kMaxModes) return 5;
    if (need_commands && !cmd_chain_head[mode]) return 5;
    return 0;
}

CommandNode *find_exact(ListCell *list, const char *name) {
    // Names are compared in full, so an argument node is found by its own name and not by a value
    // for it.
    for (; list; list = list->next)
        if (std::strcmp(list->node->name, name) == 0) return list->node;
    return nullptr;
}

bool is_top_level(uint32_t mode, const CommandNode *node) {
    for (ListCell *c = cmd_chain_head[mode]; c; c = c->next)
        if (c->node == node) return true;
    return false;
}

// Walks `path` by exact names; the last node matched, or null.
CommandNode *walk_path(uint32_t mode, const char *path) {
    // Splitting the path overwrites parser_command, so the words of a running command are gone
    // after this.
    if (xstrtok(path) != 0) return nullptr;
    ListCell *list = cmd_chain_head[mode];
    // An empty path matches nothing and gives null, which the callers report as 7.
    CommandNode *at = nullptr;
    for (int i = 0; i < xstrtok_count() && parser_command[i][0]; ++i) {
        at = find_exact(list, parser_command[i]);
        if (!at) return nullptr;
        list = at->children;
    }
    return at;
}

void dedup_tree(CommandNode *n) {
    for (; is_alt(n); n = n->next) {
        libcommand_list_del_dup(&n->children);
        if (is_alt(n->alternative)) dedup_tree(n->alternative);
    }
}

}  // namespace

void del_duplicate_commands(CommandNode *first) {
    dedup_tree(first);
}

int libcommand_initialize(uint32_t mode) {
    if (mode >= kMaxModes) return 5;
    // Drops the state pointer, prompt and history settings without freeing, so an earlier state
    // has to be released by libcommand_deinitialize first. The command lists are not part of
    // globals and stay.
    std::memset(&globals, 0, sizeof globals);
    globals.mode = mode;
    globals.out = stdout;
    auto *st = static_cast<CliState *>(std::calloc(1, sizeof(CliState)));
    if (!st) return 9;
    st->mode = mode;
    globals.state = st;
    return 0;
}

void libcommand_deinitialize() {
    // Outside mode 0 a state may sit on top of a previous one. With S2 above S1, S2 is freed here
    // and S1 by the call below.
    if (globals.mode != 0 && globals.state && globals.state->previous) {
        CliState *old = globals.state;
        globals.state = old->previous;
        std::free(old);
    }
    std::free(globals.state);
    globals.state = nullptr;
    using_history();
    clear_history();
}

int libcommand_build_token_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                   const char *name, const char *help, CmdVisibilityFn vis) {
    return libcommand_build_token_command_with_flag(node, next, alt, name, help, vis, 0);
}

int libcommand_build_token_command_with_flag(CommandNode *node, CommandNode *next, CommandNode *alt,
                                             const char *name, const char *help,
                                             CmdVisibilityFn vis, uint64_t flags) {
    if (int rc = build_node(node, CmdNodeKind::Keyword, CmdArgType::None, next, alt, name, help, 0))
        return rc;
    node->visibility = vis;
    node->flags = flags;
    return 0;
}

int libcommand_build_arg_command(CommandNode *node, CmdArgType type, CommandNode *next,
                                 CommandNode *alt, const char *name, const char *help,
                                 CmdValidator validator, void *user_data, int32_t index) {
    if (int rc = build_node(node, CmdNodeKind::Argument, type, next, alt, name, help, index))
        return rc;
    node->validator = validator;
    node->user_data = user_data;
    return 0;
}

#define AW_ARG_BUILDER(fn, type)                                                          \
    int fn(CommandNode *node, CommandNode *next, CommandNode *alt, const char *name,      \
           const char *help, CmdValidator validator, void *user_data, int32_t index) {    \
        return libcommand_build_arg_command(node, type, next, alt, name, help, validator, \
                                            user_data, index);                            \
    }
AW_ARG_BUILDER(libcommand_build_string_command, CmdArgType::String)
AW_ARG_BUILDER(libcommand_build_uint32_command, CmdArgType::U32)
AW_ARG_BUILDER(libcommand_build_uint64_command, CmdArgType::U64)
AW_ARG_BUILDER(libcommand_build_int32_command, CmdArgType::Int32)
AW_ARG_BUILDER(libcommand_build_int64_command, CmdArgType::Int64)
AW_ARG_BUILDER(libcommand_build_ip_command, CmdArgType::Ipv4)
#undef AW_ARG_BUILDER

int libcommand_build_range_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                   const char *name, const char *help, CmdValidator validator,
                                   void *user_data, int32_t index, uint32_t min, uint32_t max) {
    if (int rc = libcommand_build_arg_command(node, CmdArgType::Range, next, alt, name, help,
                                              validator, user_data, index))
        return rc;
    // Set after the build, which clears the node. The bounds count only without a validator, since
    // libcommand_match_arg otherwise leaves the check to it.
    node->range_min = min;
    node->range_max = max;
    return 0;
}

int libcommand_build_end_command(CommandNode *node, CmdEndHandler handler) {
    if (int rc = build_node(node, CmdNodeKind::End, CmdArgType::None, nullptr, nullptr, "<cr>",
                            "Press Enter", 0))
        return rc;
    node->end_handler = handler;
    return 0;
}

int libcommand_add_command(uint32_t mode, CommandNode *node) {
    if (!node) return 1;
    if (mode >= kMaxModes) return 5;
    if (libcommand_list_add_tail(&cmd_chain_head[mode], node)) return 9;
    // Starts at node->next, so an alternative of the first node is not added at top level; it
    // needs its own call. If memory runs out, the cells linked so far stay.
    if (insert_chain(&node->children, node->next)) return 9;
    del_duplicate_commands(node);
    return 0;
}

namespace {

// Appends `node` to the children of `at` and builds its own lists.
int add_below(CommandNode *at, CommandNode *node) {
    if (libcommand_list_add_tail(&at->children, node)) return 9;
    if (insert_chain(&node->children, node->next)) return 9;
    del_duplicate_commands(node);
    // Unlike the top-level list, this one is cleaned too, so adding the same node here twice
    // leaves one entry.
    libcommand_list_del_dup(&at->children);
    return 0;
}

}  // namespace

int libcommand_add_command_at(uint32_t mode, CommandNode *parent, CommandNode *node) {
    if (!parent) return libcommand_add_command(mode, node);
    if (!node) return 1;
    if (int rc = check_mode(mode, true)) return rc;
    if (!is_top_level(mode, parent)) return 7;
    return add_below(parent, node);
}

int libcommand_add_command_at_command(uint32_t mode, const char *path, CommandNode *node) {
    if (!path) return libcommand_add_command(mode, node);
    // A null node is 8 here but 1 in the calls without a path.
    if (!node) return 8;
    if (int rc = check_mode(mode, true)) return rc;
    CommandNode *at = walk_path(mode, path);
    if (!at) return 7;
    return add_below(at, node);
}

void libcommand_free_commands(CommandNode *first) {
    for (CommandNode *n = first; is_alt(n); n = n->next) {
        // The list belongs to the node, so a node shared with another command loses its children
        // there as well.
        libcommand_list_free(&n->children);
        if (is_alt(n->alternative)) libcommand_free_commands(n->alternative);
    }
}

int libcommand_del_command(uint32_t mode, CommandNode *node) {
    if (!node) return 1;
    if (mode >= kMaxModes) return 5;
    // A node absent from the list is no error; its own child lists are still freed.
    libcommand_list_del_at(&cmd_chain_head[mode], node);
    libcommand_free_commands(node);
    return 0;
}

int libcommand_del_command_at(uint32_t mode, CommandNode *parent, CommandNode *node) {
    if (!parent) return libcommand_del_command(mode, node);
    if (!node) return 1;
    if (int rc = check_mode(mode, true)) return rc;
    if (!is_top_level(mode, parent)) return 7;
    libcommand_list_del_at(&parent->children, node);
    libcommand_free_commands(node);
    return 0;
}

int libcommand_del_command_at_command(uint32_t mode, const char *path, CommandNode *node) {
    if (!path) return libcommand_del_command(mode, node);
    if (!node) return 8;
    if (int rc = check_mode(mode, true)) return rc;
    CommandNode *at = walk_path(mode, path);
    if (!at) return 7;
    libcommand_list_del_at(&at->children, node);
    libcommand_free_commands(node);
    return 0;
}

void libcommand_use_history(int32_t size) {
    globals.history_on = 1;
    globals.history_size = size;
}

uint32_t libcommand_get_mode() {
    return globals.mode;
}

int libcommand_set_mode(uint32_t mode) {
    // Commands are not required yet: a mode without them is accepted here, and
    // libcommand_execute_command then returns 5.
    if (mode >= kMaxModes) return 5;
    globals.mode = mode;
    return 0;
}

CliState *libcommand_get_state() {
    return globals.state;
}

void libcommand_set_state(CliState *state) {
    // The replaced state is not freed. libcommand_deinitialize releases the new one with free, so
    // it must come from malloc or calloc.
    globals.state = state;
}

const char *libcommand_get_prompt() {
    return globals.prompt;
}

void libcommand_set_prompt(const char *text) {
    std::snprintf(globals.prompt, sizeof globals.prompt, "%s", text ? text : "");
}

void libcommand_setoutfd(FILE *out) {
    // The stream stays the caller's and must remain open while commands run, since error messages
    // are written to it.
    globals.out = out;
}

}  // namespace amberw

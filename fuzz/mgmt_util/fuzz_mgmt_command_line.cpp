// Fuzz target: lines of any text through the shell's engine over the real
// grammar, in global or server mode, with every handler and the cluster
// step replaced by counters; completion runs over each line too. Every
// line either reaches one handler or ends with a refusal code, and the
// counts agree.
#include <editline/readline.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_shell.h"

namespace {

using namespace amberw;

long g_handled = 0, g_pre = 0;

void check(bool ok) {
    if (!ok) std::abort();
}

int count_handler(ParsedCommand *cmd) {
    check(cmd->positive == 0 || cmd->positive == 1);
    ++g_handled;
    return 0;
}

int count_pre(int code) {
    check(code == 0 || code == 0x1234);
    ++g_pre;
    return 0;
}

// Points every end node reachable from `list` at the counter.
void stub_ends(ListCell *list, int depth) {
    check(depth < 64);
    for (; list; list = list->next) {
        CommandNode *n = list->node;
        if (n->kind == CmdNodeKind::End) n->end_handler = count_handler;
        stub_ends(n->children, depth + 1);
    }
}

void set_up() {
    check(libcommand_initialize(0) == 0);
    LibcommandHooks hooks = shell_hooks();
    hooks.pre_command = count_pre;
    libcommand_set_hooks(hooks);
    add_exit_quit_commands();
    add_global_mode_commands();
    add_server_mode_commands();
    for (int mode = 0; mode < 3; ++mode) stub_ends(cmd_chain_head[mode], 0);
    using_history();
    libcommand_use_history(100);
}

void complete(std::string &line) {
    rl_line_buffer = &line[0];
    rl_point = static_cast<int>(line.size());
    for (int state = 0;; ++state) {
        char *c = libcommand_command_generator("", state);
        if (!c) break;
        std::free(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    static bool ready = (set_up(), true);
    (void)quiet;
    (void)ready;
    if (size == 0) return 0;
    libcommand_set_mode(data[0] & 1);
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find('\0') != std::string::npos) continue;  // a C string ends there
        long handled = g_handled, pre = g_pre;
        int rc = libcommand_execute_command(line.c_str());
        // A handler ran exactly when the cluster step let it, and only then
        // is the result 0; refusals are the engine's own codes.
        check(g_pre - pre == g_handled - handled && g_handled - handled <= 1);
        check(g_handled != handled ? rc == 0 : (rc >= 1 && rc <= 9));
        complete(line);
    }
    libcommand_set_mode(0);
    return 0;
}

// The shell loop: start (grammar, history, prompt), one line at a time
// until quit, a stop signal or the end of input, and the end that removes
// every command and breaks the keepalive thread's loop. Also the modes'
// exit and quit and the global-mode classification before each command.
#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli_shell.h"
#include "keepalive.h"
#include "server_table.h"
#include "shell_run.h"

namespace amberw {

int info_cmd = 0;

namespace {

// Read-only commands: never asked the cluster question.
const char *const SKIP_CLUSTER_CAUTION_CMDS[] = {
    "info",       "getClusterInfo", "listUsers",  "findAllKeys",     "getAttribute",   "getPolicy",
    "getHSMInfo", "getKeyDiffMap",  "getKeyInfo", "getMValue",       "listAttributes", "listTokens",
    "listUsers",  "getAuditUDD",    "getToken",   "getTokenTimeout",
};
// Commands that skip the cluster refresh.
const char *const SKIP_CLUSTER_UPDATION_CMDS[] = {"server", "help", "quit"};

template <size_t N>
bool begins_with_one_of(const char *name, const char *const (&list)[N]) {
    for (const char *entry : list)
        if (std::strncmp(name, entry, std::strlen(entry)) == 0) return true;
    return false;
}

int pre_command(int code) {
    int rc = get_latest_cluster_info(code, info_cmd != 0);
    // A server the keepalive dropped keeps its session, e2e channel and key
    // list until this thread frees them: no command may read them stale.
    // Freed after the refresh, which can itself drop a server (and wait on
    // the cluster question while the keepalive drops one).
    release_disconnected_servers();
    return rc;
}

void after_command() {
    info_cmd = 0;
}

// One character of a pipe or file, or EOF at its end. The wait is bounded
// so that a stop signal is seen even where it does not interrupt the read.
int next_char() {
    while (global_run) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&in, 1, 200);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0 || (in.revents & POLLNVAL)) return EOF;
        return std::fgetc(stdin);
    }
    return EOF;
}

// A line from the terminal through the line editor, or from a pipe or
// file with the prompt printed here; null at the end of input.
char *read_line(bool tty) {
    if (tty) return readline(libcommand_get_prompt());
    std::printf("%s", libcommand_get_prompt());
    std::fflush(stdout);
    std::string line;
    int c = 0;
    while ((c = next_char()) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF && line.empty()) return nullptr;
    return strdup(line.c_str());
}

void shell_end() {
    del_exit_quit_commands();
    del_global_mode_commands();
    del_server_mode_commands();
    keepalive_stop();
    libcommand_deinitialize();
}

}  // namespace

LibcommandHooks shell_hooks() {
    return {help_cmd_api, check_global_mode_command, pre_command, after_command};
}

int check_global_mode_command(const char *name) {
    if (begins_with_one_of(name, SKIP_CLUSTER_CAUTION_CMDS)) info_cmd = 1;
    return begins_with_one_of(name, SKIP_CLUSTER_UPDATION_CMDS) ? 0 : kMembershipRefresh;
}

ServerConn *current_server() {
    CliState *st = libcommand_get_state();
    return st ? st->server : nullptr;
}

bool in_server_mode() {
    CliState *st = libcommand_get_state();
    return st && st->mode == 1;
}

int quit_cmd_fun(ParsedCommand *) {
    global_run = 0;
    close(STDIN_FILENO);
    return 0;
}

int exit_cmd_fun(ParsedCommand *) {
    uint32_t mode = libcommand_get_mode();
    if (mode != 1 && mode != 2) return 0;
    CliState *st = libcommand_get_state();
    if (st && st->previous) {
        libcommand_set_state(st->previous);
        std::free(st);
    }
    libcommand_set_mode(0);
    libcommand_set_prompt("orvmgmt>");
    return 0;
}

int cli_start() {
    if (int rc = libcommand_initialize(0)) {
        std::printf("libcommand_initialize mode failed");
        keepalive_stop();  // the program joins the keepalive thread next
        return rc;
    }
    libcommand_set_hooks(shell_hooks());
    rl_attempted_completion_function = libcommand_completion_function;
    add_exit_quit_commands();
    add_global_mode_commands();
    add_server_mode_commands();
    using_history();
    libcommand_use_history(100);
    libcommand_set_prompt("orvmgmt>");

    bool tty = isatty(STDIN_FILENO) == 1;
    // Unbuffered, so that the lines the confirmation prompts read and the
    // lines read here come from the same place in a script.
    if (!tty) std::setvbuf(stdin, nullptr, _IONBF, 0);
    while (global_run) {
        char *line = read_line(tty);
        // The end of input ends the shell as quit does; reading on would
        // only get "no line" again for ever.
        if (!line) break;
        if (*line) libcommand_execute_command(line);
        std::free(line);
    }
    if (global_run) std::printf("\n");  // the end of input left the prompt open
    shell_end();
    return 0;
}

}  // namespace amberw

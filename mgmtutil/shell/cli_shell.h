// The management shell: the loop and its modes, visibility callbacks,
// validators, the handler helpers, the all-nodes driver, the connection
// commands, and the grammar with its help table. Main (shell) thread only.
#ifndef AMBERW_CLI_SHELL_H
#define AMBERW_CLI_SHELL_H

#include <cstdint>
#include <cstdio>

#include "libcommand.h"
#include "server_conn.h"

namespace amberw {

// Shell loop (cli_main.cpp).
extern int info_cmd;
// Runs the shell until quit, a stop signal or the end of input. Lines
// come from the line editor on a terminal, else as plain reads with the
// prompt printed by the loop (a pipe or a file).
int cli_start();
int check_global_mode_command(const char *name);
// The engine's hooks as the shell sets them.
LibcommandHooks shell_hooks();
int quit_cmd_fun(ParsedCommand *cmd);
int exit_cmd_fun(ParsedCommand *cmd);

// The server of the current server-mode state; null in global mode.
ServerConn *current_server();
bool in_server_mode();

// Visibility (visibility.cpp).
CmdVisibility show_check();
CmdVisibility show_check_generic();
CmdVisibility show_check_unencrypted();
CmdVisibility show_check_sessions();
CmdVisibility show_check_zeroize();
CmdVisibility show_check_inithsm();
CmdVisibility show_check_setnodeid();
CmdVisibility show_recon();
CmdVisibility show_check_e2e();

// Validators (validators.cpp): engine signature.
int verify_file(const char *word, void *user_data, char *out, int *out_len);
int verify_directory(const char *word, void *user_data, char *out, int *out_len);
int verify_createUser_optionals(const char *word, void *user_data, char *out, int *out_len);
int verify_keyflag(const char *word, void *user_data, char *out, int *out_len);
int verify_del_token(const char *word, void *user_data, char *out, int *out_len);
int verify_ekcvflag(const char *word, void *user_data, char *out, int *out_len);
int verify_backup_partition_optionals(const char *word, void *user_data, char *out, int *out_len);
int verify_restore_flag(const char *word, void *user_data, char *out, int *out_len);
int verify_restore_partition_optionals(const char *word, void *user_data, char *out, int *out_len);

// Handler helpers (handler_helpers.cpp).
constexpr int kMinPswdLen = 7, kMaxPswdLen = 32;
enum class PswdPrompt { Once, Confirm, ConfirmNew };
// A password argument: "-hpswd" is replaced by a hidden entry, a typed
// one is used as it is; 0 and the password in `out` (kStringSlot bytes),
// else the command ends (its message printed). `short_range` prints the
// short length message (loginHSM).
int read_password_argument(const char *arg, PswdPrompt prompt, bool short_range, char *out);
// The hidden entry itself with the command's own prompts (`again` null:
// asked once); 0 and the password in `out` (at least 33 bytes), else the
// command ends (its message printed).
int read_hidden_password(const char *first, const char *again, bool short_range, char *out);
// A number typed as text: decimal digits only, not empty, converted whole,
// at most 4294967295. False leaves *out as it was; the caller prints the
// command's own message.
bool read_decimal_argument(const char *text, uint32_t *out);
// The CAUTION text and the question; true when the user goes on.
bool confirm_caution(const char *text);

// All-nodes driver (all_nodes_driver.cpp).
// Form A reports a retried server that went away, form B drops it
// silently, Unchecked runs the retry whatever the connection's state.
enum class RetryForm { A, B, Unchecked };
struct AllNodesOp {
    // Per-server operation; 0 on success.
    int (*run)(ServerConn *s, void *arg);
    void *arg;
    // Lines around each server, null for none ("%d(%s)" formats with the
    // id and host name).
    const char *success_line;
    const char *failure_line;
    const char *disconnected_line;  // null: "Server %d(%s) is disconnected\n"
    RetryForm form;
    bool smart_card;
    // Form A: the line for a server found gone after a retry (null: the
    // disconnected line).
    const char *retried_disconnected_line = nullptr;
};
// A run result that ends the whole command at once, without the question
// (the operation printed why); the driver returns -1.
constexpr int kEndAllNodes = -0x7fffffff;
// Runs `op` on every connected server after printing `banner` (a format
// with the number of servers); the last operation's result.
int run_on_all_nodes(const AllNodesOp &op, const char *banner);
// The same, with the server's short name in place of its host name in the
// disconnected line (the loops some commands keep inline).
int run_on_all_nodes_by_name(const AllNodesOp &op, const char *banner);

// Connection commands (connection_commands.cpp).
int server_cmd_end_func(ParsedCommand *cmd);
int server_reconnect_cmd_end_func(ParsedCommand *cmd);
int info_server_cmd_end_func(ParsedCommand *cmd);
int getclusterinfo_end_func(ParsedCommand *cmd);
int enable_e2e_cmd_end_func(ParsedCommand *cmd);
int closesess_end_cmd_func(ParsedCommand *cmd);
void print_servers_info();
void print_server_info(uint32_t id);
int reopen_restricted_session(ServerConn *s);

// Grammar and help (grammar_table.cpp, help_table.cpp).
constexpr uint32_t kHelpGlobal = 1, kHelpServer = 2, kHelpLimited = 4, kHelpNormal = 8;
struct HelpRow {
    const char *name;
    const char *text;
    uint32_t mask;
};
// The help rows in listing order; *count gets their number.
const HelpRow *help_rows(int *count);
int help_cmd_api(const char *name, char *buf);
int help_cmd_end_func(ParsedCommand *cmd);
int add_global_mode_commands();
int add_server_mode_commands();
void del_global_mode_commands();
void del_server_mode_commands();
// Registers "exit" (modes 1 and 2) and "quit" (mode 0).
void add_exit_quit_commands();
void del_exit_quit_commands();

}  // namespace amberw

#endif

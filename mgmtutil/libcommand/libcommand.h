// The command engine: static node chains registered per mode, line
// splitting, typed word matching, execution, completion and history. It
// knows nothing of HSMs; the shell injects its hooks. Main thread only: the
// word table, the completion state and `globals` are single instances.
#ifndef AMBERW_LIBCOMMAND_H
#define AMBERW_LIBCOMMAND_H

#include <cstdint>
#include <cstdio>

namespace amberw {

struct CommandNode;
struct ServerConn;
struct ParsedCommand;

enum class CmdNodeKind : uint32_t { Keyword = 0, Argument = 1, End = 9 };

enum class CmdArgType : uint32_t {
    None = 0,
    Reserved = 1,
    Ipv4 = 2,
    String = 3,
    Range = 4,
    U32 = 5,
    U64 = 6,
    Int32 = 7,
    Int64 = 8,
};

// Any value other than these behaves like Offered.
enum class CmdVisibility : int { Offered = 3, Unlisted = 4, Hidden = 5, Disconnected = 6 };

constexpr int kMatchNone = 0, kMatchPartial = 1, kMatchFull = 2;

constexpr int kMaxModes = 250;
constexpr int kMaxWords = 50;
constexpr int kMaxWordLen = 512;
constexpr int kArgSlots = 20;
constexpr int kStringSlot = 2049;
constexpr int kNodeNameLen = 513;
constexpr int kNodeHelpLen = 301;
// A validator's output area: a 512-character word and its terminator fit.
constexpr int kValidatorOut = 513;

// Validator: word, user data, output area (kValidatorOut bytes, or null
// during some scans), output length in and out; returns a match result.
using CmdValidator = int (*)(const char *word, void *user_data, char *out, int *out_len);
using CmdEndHandler = int (*)(ParsedCommand *cmd);
using CmdVisibilityFn = CmdVisibility (*)();

// One mode level of the shell: the engine makes the first, the shell
// pushes one per server mode and pops it on exit.
struct CliState {
    uint32_t mode;
    ServerConn *server;
    CliState *previous;
};

struct ListCell {
    CommandNode *node;
    ListCell *next;
};

struct CommandNode {
    CommandNode *next;
    CommandNode *alternative;
    ListCell *children;
    CmdNodeKind kind;
    CmdArgType arg_type;
    char name[kNodeNameLen];
    char help[kNodeHelpLen];
    uint64_t flags;
    void *user_data;
    int32_t arg_index;
    uint32_t range_min, range_max;
    CmdValidator validator;
    CmdEndHandler end_handler;
    CmdVisibilityFn visibility;
    // A password argument: the history records "********" in its place.
    bool secret;
};

struct ParsedCommand {
    uint32_t u32_values[kArgSlots];
    uint64_t u64_values[kArgSlots];
    int32_t int32_values[kArgSlots];
    int64_t int64_values[kArgSlots];
    char string_values[kArgSlots][kStringSlot];
    uint32_t ip_values[kArgSlots];
    uint32_t range_values[kArgSlots];
    int32_t is_set[kArgSlots];
    int32_t positive;
    uint64_t keyword_flags;
};

struct LibcommandGlobals {
    uint32_t mode;
    uint32_t history_on;
    int32_t history_size;
    char prompt[100];
    FILE *out;
    CliState *state;
};

// The shell's hooks. help_cmd_api: 1 when `name` is a help-table command
// available now (text copied into `buf` when given). check_global_mode_command:
// the pre-command code of a global-mode line. pre_command: runs before a
// handler, non-zero declines it. after_command: runs after every executed
// line (the shell clears its read-only flag there).
struct LibcommandHooks {
    int (*help_cmd_api)(const char *name, char *buf);
    int (*check_global_mode_command)(const char *name);
    int (*pre_command)(int code);
    void (*after_command)();
};

extern ListCell *cmd_chain_head[kMaxModes];
extern char parser_command[kMaxWords][kMaxWordLen + 1];
extern LibcommandGlobals globals;
// Sentinel: an alternative pointing here (or null) means none.
extern CommandNode libcommand_no_alt;

void libcommand_set_hooks(const LibcommandHooks &hooks);

// Set-up and registration; 0 on success.
int libcommand_initialize(uint32_t mode);
void libcommand_deinitialize();
int libcommand_build_token_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                   const char *name, const char *help, CmdVisibilityFn vis);
int libcommand_build_token_command_with_flag(CommandNode *node, CommandNode *next, CommandNode *alt,
                                             const char *name, const char *help,
                                             CmdVisibilityFn vis, uint64_t flags);
int libcommand_build_arg_command(CommandNode *node, CmdArgType type, CommandNode *next,
                                 CommandNode *alt, const char *name, const char *help,
                                 CmdValidator validator, void *user_data, int32_t index);
int libcommand_build_string_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                    const char *name, const char *help, CmdValidator validator,
                                    void *user_data, int32_t index);
int libcommand_build_uint32_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                    const char *name, const char *help, CmdValidator validator,
                                    void *user_data, int32_t index);
int libcommand_build_uint64_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                    const char *name, const char *help, CmdValidator validator,
                                    void *user_data, int32_t index);
int libcommand_build_int32_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                   const char *name, const char *help, CmdValidator validator,
                                   void *user_data, int32_t index);
int libcommand_build_int64_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                   const char *name, const char *help, CmdValidator validator,
                                   void *user_data, int32_t index);
int libcommand_build_ip_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                const char *name, const char *help, CmdValidator validator,
                                void *user_data, int32_t index);
int libcommand_build_range_command(CommandNode *node, CommandNode *next, CommandNode *alt,
                                   const char *name, const char *help, CmdValidator validator,
                                   void *user_data, int32_t index, uint32_t min, uint32_t max);
int libcommand_build_end_command(CommandNode *node, CmdEndHandler handler);

int libcommand_add_command(uint32_t mode, CommandNode *node);
int libcommand_add_command_at(uint32_t mode, CommandNode *parent, CommandNode *node);
int libcommand_add_command_at_command(uint32_t mode, const char *path, CommandNode *node);
int libcommand_del_command(uint32_t mode, CommandNode *node);
int libcommand_del_command_at(uint32_t mode, CommandNode *parent, CommandNode *node);
int libcommand_del_command_at_command(uint32_t mode, const char *path, CommandNode *node);
void libcommand_free_commands(CommandNode *first);
void del_duplicate_commands(CommandNode *first);

void libcommand_use_history(int32_t size);
uint32_t libcommand_get_mode();
int libcommand_set_mode(uint32_t mode);
CliState *libcommand_get_state();
void libcommand_set_state(CliState *state);
const char *libcommand_get_prompt();
void libcommand_set_prompt(const char *text);
void libcommand_setoutfd(FILE *out);

// Splitting and matching.
int xstrtok(const char *line);
// Words of the last split (a trailing run of blanks is one empty word)
// and where each began in the line.
int xstrtok_count();
int xstrtok_offset(int word);
int libcommand_match_arg(CommandNode *node, const char *word, char *out, int *out_len);

// Execution and completion.
int libcommand_execute_command(const char *line);
char **libcommand_completion_function(const char *text, int start, int end);
char *libcommand_command_generator(const char *text, int state);

// Accessors: 0 and the value when the index is 0..19 and set, else -1.
int libcommand_uint32val(ParsedCommand *cmd, int index, uint32_t *out);
int libcommand_uint64val(ParsedCommand *cmd, int index, uint64_t *out);
int libcommand_int32val(ParsedCommand *cmd, int index, int32_t *out);
int libcommand_int64val(ParsedCommand *cmd, int index, int64_t *out);
int libcommand_ipaddr(ParsedCommand *cmd, int index, uint32_t *out);
int libcommand_rangeval(ParsedCommand *cmd, int index, uint32_t *out);
const char *libcommand_string(ParsedCommand *cmd, int index);
int libcommand_is_value_set(ParsedCommand *cmd, int index);

// Lists.
int libcommand_list_add_tail(ListCell **head, CommandNode *node);
void libcommand_list_free(ListCell **head);
void libcommand_list_del_tail(ListCell **head);
void libcommand_list_del_at(ListCell **head, CommandNode *node);
void libcommand_list_del_dup(ListCell **head);
int libcommand_list_count(const ListCell *head);

}  // namespace amberw

#endif

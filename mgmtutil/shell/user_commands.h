// What the user and login command handlers share: the user list of one
// server read in pages, its listing and comparison across servers, the
// copy of one user between servers, the createUser optional words, and the
// small pieces every handler of the family uses. Shell thread.
#ifndef AMBERW_USER_COMMANDS_H
#define AMBERW_USER_COMMANDS_H

#include <cstdint>
#include <string>

#include "libcommand.h"
#include "server_conn.h"
#include "zym2_users.h"

namespace amberw {

// The whole user list of a server, read in pages of at most 200 entries.
// 0 and a malloc'ed array the caller frees (null when the server has no
// users); -3 no memory; else the failing page's result (nothing kept).
int get_user_list(ServerConn *s, UserListEntry **entries, uint32_t *count);
void listusers_node(ServerConn *s);
int user_diff_map_node(ServerConn *s, uint32_t user_id, const char *dump_file);
int user_sync_by_node(ServerConn *source, ServerConn *target, uint64_t user_id);

// "Unknown" .. "PRECO" by type value; "Unknown (<n>)" past the table.
const char *user_type_name(uint32_t type);

bool is_auth_factor_set(const char *word);
bool is_user_attr_option_flag_set(const char *word);

// createUser's optional words (indexes 6..9) as the parser reads them.
struct CreateUserOptions {
    const char *factor = "1fa";
    const char *pubkey_file = nullptr;
    const char *attr_file = nullptr;
};
// False after the refusal's message.
bool parse_create_user_optionals(ParsedCommand *cmd, CreateUserOptions *out);

// A driver banner with the command's words put in for its "%s" marks; a
// '%' in a word is doubled, so only the count's "%d" is left to fill.
std::string driver_banner(const char *format, const char *first, const char *second = nullptr);

// The string argument at `index`, or `fallback` when it was not typed.
const char *optional_string(ParsedCommand *cmd, int index, const char *fallback);

}  // namespace amberw

#endif

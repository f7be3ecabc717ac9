// The login and user-changing commands: loginHSM, logoutHSM, createUser,
// deleteUser, unlockUser, disableUserAccess, changePswd (with the question
// that re-opens a restricted session) and renamePCO, each on the current
// server or, in global mode, on every connected one.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "scard_link.h"
#include "server_table.h"
#include "sessions.h"
#include "user_commands.h"
#include "user_ops.h"
#include "zym2_users.h"

namespace amberw {

namespace {

// A bit in the flags of a connection, tested with a mask so that other bits may be set as well.
constexpr uint8_t kRestrictedSession = 2;

// A password read from the command or the terminal, wiped when it goes.
// A plain memset here is a dead store the optimiser drops, leaving the
// password on the stack after the command.
struct Password {
    // Starts zeroed, so length() is 0 until a password is read. UserArgs.password points into this
    // buffer, which is why the handlers declare the Password in the scope that also runs the
    // command.
    char text[kStringSlot] = {};
    ~Password() { OPENSSL_cleanse(text, sizeof text); }
    uint32_t length() const { return static_cast<uint32_t>(std::strlen(text)); }
};

// The words of the commands that name a user, as the drivers pass them on.
struct UserArgs {
    // All members are borrowed pointers and null means "not given". The order matters, since
    // several handlers fill the struct by position.
    const char *type = nullptr;
    const char *name = nullptr;
    const char *password = nullptr;
    const char *factor = nullptr;
    const char *pubkey_file = nullptr;
    const char *attr_file = nullptr;
};

UserArgs *user_args(void *arg) {
    return static_cast<UserArgs *>(arg);
}

int run_login(ServerConn *s, void *arg) {
    UserArgs *a = user_args(arg);
    return loginHSMCommand(s, a->type, a->name, a->password, a->factor);
}
int run_logout(ServerConn *s, void *) {
    return logoutHSMCommand(s);
}
int run_create(ServerConn *s, void *arg) {
    UserArgs *a = user_args(arg);
    return createUserCommand(s, a->type, a->name, a->password, a->factor, a->pubkey_file, 0,
                             a->attr_file);
}
int run_delete(ServerConn *s, void *arg) {
    return deleteUserCommand(s, user_args(arg)->type, user_args(arg)->name);
}
int run_unlock(ServerConn *s, void *arg) {
    return unlockUserCommand(s, user_args(arg)->name, 1);
}
int run_disable(ServerConn *s, void *arg) {
    return disableUserAccessCommand(s, user_args(arg)->name);
}
// The lengths are taken with strlen, so name and password must not be null; factor and pubkey_file
// are passed on as they are.
int run_change_passwd(ServerConn *s, void *arg) {
    UserArgs *a = user_args(arg);
    return change_passwd(s, a->type, a->name, static_cast<uint32_t>(std::strlen(a->name)),
                         a->password, static_cast<uint32_t>(std::strlen(a->password)), a->factor,
                         a->pubkey_file, 0);
}
// Builds the request from the shared name for each server. The last argument is 0 here and 1 in
// the server-mode handler.
int run_rename_pco(ServerConn *s, void *arg) {
    const char *name = user_args(arg)->name;
    RenamePcoArgs r{0, static_cast<uint32_t>(std::strlen(name)), name};
    return rename_pco(s, &r, 0);
}

// A server-mode run of a login-family command, whose server may have gone.
bool connected_or_say(ServerConn *s) {
    if (s->connected) return true;
    std::printf("Server %d(%s) is disconnected\n", s->id, s->config->hostname);
    return false;
}

// Login and logout go to every server in one loop: a server found gone is
// "not connected", one gone after a retry cannot be served.
int login_family_on_all_nodes(int (*run)(ServerConn *, void *), UserArgs *args, const char *verb,
                              const char *gone_after_retry) {
    // The doubled percent signs survive this first formatting, leaving a %d and a %s for the
    // driver to fill. "loginHSM" gives "loginHSM success on server %d(%s)". The buffers are local,
    // which suffices because the driver call is made from here.
    char ok[64], failed[64];
    std::snprintf(ok, sizeof ok, "%s success on server %%d(%%s)\n", verb);
    std::snprintf(failed, sizeof failed, "%s failed on server %%d(%%s)\n", verb);
    AllNodesOp op{run,
                  args,
                  ok,
                  failed,
                  "Server %d(%s) is not connected\n",
                  RetryForm::A,
                  false,
                  gone_after_retry};
    return run_on_all_nodes(op, nullptr);
}

// The flag counts only while the connection is up, so a server that has dropped is not offered for
// re-opening.
bool restricted(const ServerConn *s) {
    return s->connected && (s->flags & kRestrictedSession);
}

// A result of 0 from the confirmation means yes; anything else is reported as a cancel.
bool ask_reopen() {
    if (print_message_and_read_confirmation(unlocked_session_warning, reopen_session_prompt,
                                            true) == 0)
        return true;
    std::printf("Operation cancelled.\n");
    return false;
}

// After changePswd: a session restricted by unlockCO serves nothing else,
// so the user may re-open it at once. Global mode asks once, at the first
// restricted server, and re-opens every further one on that answer.
void offer_reopen(ServerConn *current) {
    if (current) {
        if (restricted(current) && ask_reopen()) reopen_restricted_session(current);
        return;
    }
    bool answered_yes = false;
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *s = get_server_by_id(static_cast<uint32_t>(id));
        if (!s || !restricted(s)) continue;
        // The assignment inside the condition is intended. After one yes the first test
        // short-circuits and the question is not asked again. A no leaves the function, so the
        // remaining restricted sessions stay as they are.
        if (!answered_yes && !(answered_yes = ask_reopen())) return;
        reopen_restricted_session(s);
    }
}

// Returns 0 so that a handler can print and leave in a single statement.
int user_mode_error(const char *text) {
    std::printf("%s\n", text);
    return 0;
}

}  // namespace

// Types 0 to 6 come from the table: 2 gives "CO". Others share one static buffer, so 9 gives
// "Unknown (9)" and that text must be used before the next call with an unlisted type.
const char *user_type_name(uint32_t type) {
    static const char *const kNames[] = {"Unknown", "CU", "CO", "PCO", "HMCO", "AU", "PRECO"};
    static char other[32];
    if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
    std::snprintf(other, sizeof other, "Unknown (%d)", static_cast<int>(type));
    return other;
}

// Null is accepted and counts as "not a factor", so callers need no test of their own.
bool is_auth_factor_set(const char *word) {
    return word && (std::strcmp(word, "1fa") == 0 || std::strcmp(word, "2fa") == 0);
}

bool is_user_attr_option_flag_set(const char *word) {
    return word && std::strcmp(word, "-userAttr") == 0;
}

// The fallback is returned as it is and may be null, which is how an absent key file is expressed.
const char *optional_string(ParsedCommand *cmd, int index, const char *fallback) {
    return libcommand_is_value_set(cmd, index) ? libcommand_string(cmd, index) : fallback;
}

// Reads slots 6 to 9, where the factor, a key file after 2fa, and -userAttr with its file may
// follow one another. For "2fa key.pem -userAttr a.txt", slot 6 sets the factor, slot 7 the key
// file, and slots 8 and 9 the attribute file, moving index to 10. On false, out may be partly
// filled and should not be used.
bool parse_create_user_optionals(ParsedCommand *cmd, CreateUserOptions *out) {
    constexpr int kFirst = 6, kLast = 9;
    int index = kFirst;
    for (int round = 0; round < 4 && index <= kLast; ++round) {
        // Stops at the first empty slot; anything after a gap is not looked at.
        if (!libcommand_is_value_set(cmd, index)) break;
        const char *word = libcommand_string(cmd, index);
        if (index == kFirst && is_auth_factor_set(word)) {
            out->factor = word;
            index = kFirst + 1;
        } else if (is_user_attr_option_flag_set(word)) {
            // The flag needs a following slot. In slot 9 there is none left, so it is refused just
            // like a flag with an empty slot after it.
            if (index + 1 > kLast || !libcommand_is_value_set(cmd, index + 1)) {
                std::printf("User attribute file is missing\n");
                std::printf("Invalid arguments, please check command syntax\n");
                return false;
            }
            out->attr_file = libcommand_string(cmd, index + 1);
            index += 2;
        } else if (index == kFirst + 1 && std::strcmp(out->factor, "2fa") == 0) {
            // A free word is accepted only in slot 7 and only after 2fa. Slot 7 is reached solely
            // through the factor branch, so the factor has been set by the time it is compared.
            out->pubkey_file = word;
            index = kFirst + 2;
        } else {
            std::printf("Invalid arguments, please check command syntax\n");
            return false;
        }
    }
    return true;
}

// Fills the %s places now and leaves the rest, such as the %d for the node count, to the driver's
// own formatting. Since the result is used as a format again, percent signs in the words are
// doubled: name "a%b" in "UnlockUser %s on %d nodes" gives "UnlockUser a%%b on %d nodes".
std::string driver_banner(const char *format, const char *first, const char *second) {
    std::string out;
    const char *words[] = {first, second};
    size_t next = 0;
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            // A null word, or a third %s, is replaced by nothing.
            const char *w = next < 2 && words[next] ? words[next] : "";
            ++next;
            for (; *w; ++w) out += *w == '%' ? "%%" : std::string(1, *w);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

int loginhsm_cmd_end_func(ParsedCommand *cmd) {
    Password pw;
    // A failed password read returns before the smart-card batch is started, so there is nothing
    // to close on this path.
    if (read_password_argument(libcommand_string(cmd, 3), PswdPrompt::Once, true, pw.text) != 0)
        return 0;
    UserArgs a;
    a.type = libcommand_string(cmd, 4);
    a.name = libcommand_string(cmd, 2);
    a.password = pw.text;
    a.factor = optional_string(cmd, 6, "1fa");
    // One smart-card batch for the whole command, whatever the mode.
    scard_first_command();
    if (in_server_mode()) {
        scard_end_commands();
        ServerConn *s = current_server();
        // The connection test comes first, so a login is not attempted on a server that has gone.
        if (connected_or_say(s) && run_login(s, &a) == 0) std::printf("loginHSM success\n");
    } else {
        login_family_on_all_nodes(run_login, &a, "loginHSM",
                                  "Server %d(%s) is disconnected, cannot login!\n");
    }
    // Both modes meet here, so the smart-card link is shut down whether the login worked or not.
    scard_end_commands();
    scard_shutdown();
    return 0;
}

int logout_cmd_end_func(ParsedCommand *) {
    if (in_server_mode()) {
        ServerConn *s = current_server();
        if (connected_or_say(s) && logoutHSMCommand(s) == 0) std::printf("logoutHSM success\n");
        return 0;
    }
    // run_logout ignores its argument; the empty struct only satisfies the shared driver function.
    UserArgs none;
    login_family_on_all_nodes(run_logout, &none, "logoutHSM",
                              "Server %d(%s) is disconnected, cannot logout!\n");
    return 0;
}

// The optional words are parsed before the password is read, so a syntax error shows up before the
// user has typed anything secret. The caution comes last, and a no leaves the servers untouched.
int createuser_cmd_end_func(ParsedCommand *cmd) {
    CreateUserOptions opt;
    if (!parse_create_user_optionals(cmd, &opt)) return 0;
    Password pw;
    if (read_password_argument(libcommand_string(cmd, 3), PswdPrompt::Confirm, false, pw.text) != 0)
        return 0;
    if (!confirm_caution(warning)) return 0;
    // Filled by position: the type is in slot 4 and the name in slot 2, the reverse of how the
    // struct lists them.
    UserArgs a{libcommand_string(cmd, 4),
               libcommand_string(cmd, 2),
               pw.text,
               opt.factor,
               opt.pubkey_file,
               opt.attr_file};
    if (in_server_mode()) {
        scard_first_command();
        scard_end_commands();
        if (run_create(current_server(), &a) == 0) std::printf("createUser success\n");
        return 0;
    }
    // Kept in a named string so that the c_str() passed to the driver stays valid during the run.
    std::string banner = driver_banner("Creating User %s(%s) on %d nodes\n", a.name, a.type);
    AllNodesOp op{run_create,
                  &a,
                  "createUser success on server %d(%s)\n",
                  "creating user on server %d(%s) failed\n",
                  nullptr,
                  RetryForm::B,
                  true};
    run_on_all_nodes(op, banner.c_str());
    return 0;
}

int deleteuser_cmd_end_func(ParsedCommand *cmd) {
    UserArgs a;
    a.type = libcommand_string(cmd, 4);
    a.name = libcommand_string(cmd, 2);
    // Printed through "%s" so that a percent sign in the text would not be taken as a conversion.
    std::printf("%s", warning);  // told, not asked
    if (in_server_mode()) {
        if (run_delete(current_server(), &a) == 0) std::printf("deleteUser success\n");
        return 0;
    }
    std::string banner = driver_banner("Deleting user %s(%s) on %d nodes\n", a.name, a.type);
    AllNodesOp op{run_delete,
                  &a,
                  "deleteUser success on server %d(%s)\n",
                  "deleteUser failed on server %d(%s)\n",
                  nullptr,
                  RetryForm::B,
                  false};
    run_on_all_nodes(op, banner.c_str());
    return 0;
}

namespace {

// unlockUser and disableUserAccess: one name, the same shape of work.
struct NamedUserCommand {
    // Used for the result lines in both modes, so it should be the command's name as the user
    // types it.
    const char *word;
    int (*run)(ServerConn *, void *);
    // Must hold one %s for the user name, filled by driver_banner, and then one %d for the node
    // count, filled by the driver.
    const char *banner;
};

int run_named_user_command(ParsedCommand *cmd, const NamedUserCommand &c) {
    // Mode 1 is a single server and 0 is all of them. Any higher value is refused before the
    // question is asked.
    uint32_t mode = libcommand_get_mode();
    if (mode > 1) return user_mode_error("Invalid mode, something gone wrong???");
    UserArgs a;
    a.name = libcommand_string(cmd, 2);
    if (!confirm_caution(warning)) return 0;
    if (mode == 1) {
        if (c.run(current_server(), &a) == 0) std::printf("%s success\n", c.word);
        return 0;
    }
    // The longest line made here, with "disableUserAccess", is 43 characters, so 64 is enough. A
    // command word that pushed it past 63 would be cut off, losing part of the format the driver
    // needs.
    char ok[64], failed[64];
    std::snprintf(ok, sizeof ok, "%s success on server %%d(%%s)\n", c.word);
    std::snprintf(failed, sizeof failed, "%s failed on server %%d(%%s)\n", c.word);
    std::string banner = driver_banner(c.banner, a.name);
    AllNodesOp op{c.run, &a, ok, failed, nullptr, RetryForm::A, false};
    run_on_all_nodes(op, banner.c_str());
    return 0;
}

}  // namespace

int unlockuser_cmd_end_func(ParsedCommand *cmd) {
    // The temporary description lives until the call returns, which covers the whole run over the
    // servers.
    return run_named_user_command(cmd, {"unlockUser", run_unlock, "UnlockUser %s on %d nodes\n"});
}

int disableUserAccess_cmd_end_func(ParsedCommand *cmd) {
    return run_named_user_command(
        cmd, {"disableUserAccess", run_disable, "disableUserAccess of user %s on %d nodes\n"});
}

// The new password is read first and the caution asked second; failure at either leaves the
// servers untouched. Slots 6 and 7 are optional: the factor falls back to "1fa" and the key file
// to null.
int change_passwd_end_func(ParsedCommand *cmd) {
    Password pw;
    if (read_password_argument(libcommand_string(cmd, 3), PswdPrompt::ConfirmNew, false, pw.text) !=
        0)
        return 0;
    if (!confirm_caution(warning)) return 0;
    UserArgs a{libcommand_string(cmd, 4),      libcommand_string(cmd, 2),        pw.text,
               optional_string(cmd, 6, "1fa"), optional_string(cmd, 7, nullptr), nullptr};
    if (in_server_mode()) {
        ServerConn *s = current_server();
        scard_first_command();
        scard_end_commands();
        if (run_change_passwd(s, &a) == 0) std::printf("changePswd success\n");
        // Made whatever the result of the change, since offer_reopen looks at the session flag
        // itself and does nothing when the session is not restricted.
        offer_reopen(s);
        return 0;
    }
    std::string banner =
        driver_banner("Changing password for %s(%s) on %d nodes\n", a.name, a.type);
    AllNodesOp op{run_change_passwd,
                  &a,
                  "changePswd success on server %d(%s)\n",
                  "Changing password on node %d(%s) failed\n",
                  nullptr,
                  RetryForm::B,
                  true};
    run_on_all_nodes(op, banner.c_str());
    // Null selects the walk over all servers. It comes after the driver has finished, so the
    // question does not interrupt the password changes.
    offer_reopen(nullptr);
    return 0;
}

// Here the name is in slot 1, not in slot 2 as in the other user commands.
int rename_pco_end_func(ParsedCommand *cmd) {
    UserArgs a;
    a.name = libcommand_string(cmd, 1);
    if (!confirm_caution(warning)) return 0;
    if (in_server_mode()) {
        RenamePcoArgs r{0, static_cast<uint32_t>(std::strlen(a.name)), a.name};
        // The result is dropped and nothing is printed for it here; the last argument is 1, where
        // the all-nodes callback passes 0.
        rename_pco(current_server(), &r, 1);
        return 0;
    }
    std::string banner = driver_banner("Rename PCO for %s on %d nodes\n", a.name);
    AllNodesOp op{run_rename_pco, &a, nullptr, nullptr, nullptr, RetryForm::A, false};
    run_on_all_nodes(op, banner.c_str());
    return 0;
}

}  // namespace amberw

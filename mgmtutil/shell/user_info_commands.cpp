// Commands that read user information into files or unlock the crypto
// officer: getUserInfo, setUserAttributes, getUserHash, getSingleUserHash,
// getChallenge and unlockCO (with its signature template in global mode).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "user_commands.h"
#include "user_ops.h"
#include "zym2_user_attrs.h"

namespace amberw {

namespace {

// Handlers that gather user data into files, set user attributes or unlock an officer, on one
// server or across several. Each end function reads its words and asks served_mode how to run. In
// mode 1 the operation is called on current_server(); in mode 0 the words go into a small argument
// struct, which run_on_all_nodes hands back to a run_ function as a void pointer. The output files
// of getUserInfo and the hash commands are emptied first, because the per-server functions append
// to them. The end functions return 0 whatever happens, so a failure shows in the printed text and
// not in the result.
constexpr uint32_t kFirstHashType = 1, kLastHashType = 6;

// Creates `path` empty; false when it cannot be written.
bool create_empty(const char *path) {
    // Mode "w+" creates a missing file and cuts an existing one to zero length, so one call is
    // both the write test and the reset.
    FILE *f = std::fopen(path, "w+");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Appends one line naming the server to a file the driver fills.
void append_server_line(const char *path, const char *format, const ServerConn *s) {
    FILE *f = std::fopen(path, "a");
    // A file that cannot be opened only loses its heading; the callers go on with the command.
    if (!f) return;
    // The format must take an int and then a string, in that order.
    std::fprintf(f, format, s->id, s->config->hostname);
    std::fclose(f);
}

// Gives 0 so that a handler can print its refusal and return in one statement.
int user_info_mode_error(const char *text) {
    std::printf("%s\n", text);
    return 0;
}

// Borrowed pointers; file is null when no output file was typed.
struct InfoArgs {
    const char *name;
    const char *file;
};

int run_user_info(ServerConn *s, void *arg) {
    auto *a = static_cast<InfoArgs *>(arg);
    std::printf("getUserInfo on server %d(%s)\n", s->id, s->config->hostname);
    if (a->file) append_server_line(a->file, "UserAttributes on server %d(%s):\n", s);
    // The last argument is 0 under the driver and 1 when the handler makes the call itself in mode
    // 1.
    return getUserInfo_command(s, a->name, a->file, 0);
}

// tmpl is borrowed: setUserAttributes_end_func owns the buffer and must keep it until the run is
// over.
struct AttrArgs {
    const char *name;
    const uint8_t *tmpl;
    uint32_t len;
};

int run_set_attributes(ServerConn *s, void *arg) {
    auto *a = static_cast<AttrArgs *>(arg);
    return setUserAttributes_command(s, a->name, a->tmpl, a->len, 0);
}

// Only run_single_user_hash reads user_id; getUserHash fills it with 0.
struct HashArgs {
    uint32_t user_id;
    uint32_t hash_type;
    const char *file;
    int single;  // server mode: no server line in the file
};

int run_user_hash(ServerConn *s, void *arg) {
    auto *a = static_cast<HashArgs *>(arg);
    if (!a->single) append_server_line(a->file, "\ngetUserHash on server %d(%s):\n", s);
    return getUserHash_command(s, a->hash_type, a->file, a->single);
}

int run_single_user_hash(ServerConn *s, void *arg) {
    auto *a = static_cast<HashArgs *>(arg);
    if (!a->single) append_server_line(a->file, "\nSingleUserHash on server %d(%s):\n", s);
    return getSingleUserHash_command(s, a->user_id, a->hash_type, a->file, a->single);
}

// getChallenge fills both paths; unlockCO puts its single path in first and leaves second null.
struct ChallengeArgs {
    const char *co_name;
    const char *first;
    const char *second;
};

int run_challenge(ServerConn *s, void *arg) {
    auto *a = static_cast<ChallengeArgs *>(arg);
    return getChallenge_on_node(s, a->co_name, a->first, a->second, 0);
}

// unlockCO's driver state: whether a session became restricted (the user
// then has to change the password).
struct UnlockState {
    ChallengeArgs args;
    bool restricted = false;
};

int run_unlock_co(ServerConn *s, void *arg) {
    auto *u = static_cast<UnlockState *>(arg);
    // The path differs per server id, and the returned string is freed here. A null result leaves
    // rc at -1, so the server counts as failed without unlockCO_on_node being called.
    char *sig = get_unlockCO_sign_path_for_node(u->args.first, static_cast<uint32_t>(s->id));
    int rc = -1;
    if (sig) {
        rc = unlockCO_on_node(s, u->args.co_name, sig, 0);
        std::free(sig);
    }
    // Also reached when unlockCO_on_node itself gives -1; other nonzero results go back to the
    // driver without this line.
    if (rc == -1) std::printf("unlockCO failed on server %d(%s)\n", s->id, s->config->hostname);
    // The flag is looked at only after a successful unlock, and the mark is never cleared, so one
    // restricted server among several is enough for the notice.
    if (rc == 0 && (s->flags & 2)) u->restricted = true;
    return rc;
}

void print_restricted_notice() {
    std::printf(
        "Restricted session allows only 'changePswd' command\nPlease run 'changePswd' command to "
        "reset user password\n");
}

// The mode of a handler that serves modes 0 and 1 only; -1 after `text`.
int served_mode(const char *text) {
    uint32_t mode = libcommand_get_mode();
    // Mode 0 sends the callers to the all-nodes driver, mode 1 to the current server. A mode of 2
    // prints the text and yields -1, on which the callers stop.
    if (mode <= 1) return static_cast<int>(mode);
    user_info_mode_error(text);
    return -1;
}

}  // namespace

int getUserInfo_end_func(ParsedCommand *cmd) {
    int mode = served_mode("Invalid command state");
    if (mode < 0) return 0;
    InfoArgs a{libcommand_string(cmd, 1), optional_string(cmd, 2, nullptr)};
    if (a.file && !create_empty(a.file)) return user_info_mode_error("Failed to open file path");
    if (mode == 1) {
        getUserInfo_command(current_server(), a.name, a.file, 1);
        return 0;
    }
    // A name may contain a percent sign: "a%b" goes in as "a%%b", which leaves the count's mark as
    // the only one to fill.
    std::string banner = driver_banner("getUserInfo Info of user %s on %d nodes\n", a.name);
    AllNodesOp op{run_user_info, &a, nullptr, nullptr, nullptr, RetryForm::A, false};
    run_on_all_nodes(op, banner.c_str());
    return 0;
}

int setUserAttributes_end_func(ParsedCommand *cmd) {
    int mode = served_mode("Invalid command state");
    if (mode < 0) return 0;
    uint8_t *tmpl = nullptr;
    uint32_t len = 0;
    // Success with a null buffer is refused as well. Since free accepts null, one cleanup serves
    // both cases.
    if (read_user_attribute_file(libcommand_string(cmd, 2), &tmpl, &len, nullptr) != 0 || !tmpl) {
        std::free(tmpl);
        return user_info_mode_error("\n\t Invalid template file passed");
    }
    AttrArgs a{libcommand_string(cmd, 1), tmpl, len};
    // Declining skips both branches but still reaches the free below.
    if (confirm_caution(warning)) {
        if (mode == 1) {
            setUserAttributes_command(current_server(), a.name, tmpl, len, 1);
        } else {
            std::string banner =
                driver_banner("setUserAttributes Info of user %s on %d nodes\n", a.name);
            AllNodesOp op{run_set_attributes, &a, nullptr, nullptr, nullptr, RetryForm::A, false};
            run_on_all_nodes(op, banner.c_str());
        }
    }
    std::free(tmpl);
    return 0;
}

namespace {

// getUserHash and getSingleUserHash: the hash type's range, the file made
// empty first, then the one run or the driver.
struct HashCommand {
    const char *word;
    int type_index, file_index;
    // Passes through snprintf once before the driver sees it, so the count's mark is written "%%d"
    // and a user id's "%d".
    const char *banner;
    int (*run)(ServerConn *, void *);
};

int run_hash_command(ParsedCommand *cmd, const HashCommand &c, uint32_t user_id) {
    int mode = served_mode("Invalid mode, something gone wrong???");
    if (mode < 0) return 0;
    // hash_type starts at 0, outside the accepted 1 to 6, so it is refused below unless the next
    // call stores a valid type.
    HashArgs a{user_id, 0, libcommand_string(cmd, c.file_index), mode == 1};
    libcommand_uint32val(cmd, c.type_index, &a.hash_type);
    // Tested before create_empty, so that a wrong type such as 7 leaves an existing file
    // untouched.
    if (a.hash_type < kFirstHashType || a.hash_type > kLastHashType) {
        std::printf("%s failed: Incorrect hash type %d\n", c.word, static_cast<int>(a.hash_type));
        return 0;
    }
    if (!create_empty(a.file)) {
        std::printf("%s failed: Unable to open %s\n", c.word, a.file);
        return 0;
    }
    if (mode == 1) {
        c.run(current_server(), &a);
        return 0;
    }
    // The user id (when the banner names one) goes in first; the count is
    // left for the driver.
    char banner[96];
    // User id 7 gives "getSingleUserHash of userID 7 on %d nodes". The getUserHash format has no
    // mark for an id, and printf rules let the extra argument go unused.
    std::snprintf(banner, sizeof banner, c.banner, static_cast<int>(user_id));
    AllNodesOp op{c.run, &a, nullptr, nullptr, nullptr, RetryForm::A, false};
    run_on_all_nodes(op, banner);
    return 0;
}

}  // namespace

int getUserHash_end_func(ParsedCommand *cmd) {
    return run_hash_command(cmd, {"getUserHash", 1, 2, "getUserHash on %%d nodes\n", run_user_hash},
                            0);
}

int getSingleUserHash_end_func(ParsedCommand *cmd) {
    uint32_t user_id = 0;
    libcommand_uint32val(cmd, 1, &user_id);
    return run_hash_command(cmd,
                            {"getSingleUserHash", 2, 3,
                             "getSingleUserHash of userID %d on %%d nodes\n", run_single_user_hash},
                            user_id);
}

int getChallenge_end_func(ParsedCommand *cmd) {
    int mode = served_mode("Invalid mode");
    if (mode < 0) return 0;
    ChallengeArgs a{libcommand_string(cmd, 1), optional_string(cmd, 2, nullptr),
                    optional_string(cmd, 3, nullptr)};
    // Both paths are fetched as optional words yet are required here; the null tests must come
    // before the ones that read the first character.
    if (!a.first || !a.second || !*a.first || !*a.second)
        return user_info_mode_error("Invalid file path argument");
    if (mode == 1) {
        getChallenge_on_node(current_server(), a.co_name, a.first, a.second, 1);
        return 0;
    }
    AllNodesOp op{run_challenge, &a, nullptr, nullptr, nullptr, RetryForm::A, false};
    run_on_all_nodes(op, "getChallenge on %d nodes\n");
    return 0;
}

int unlockCO_end_func(ParsedCommand *cmd) {
    int mode = served_mode("Invalid mode");
    if (mode < 0) return 0;
    const char *co_name = libcommand_string(cmd, 1), *path = libcommand_string(cmd, 2);
    if (mode == 1) {
        // In mode 1 success alone brings the notice; the session flag is consulted only in the
        // all-nodes run.
        if (unlockCO_on_node(current_server(), co_name, path, 1) == 0) print_restricted_notice();
        return 0;
    }
    // The all-nodes form takes two runs: a result of 0 means the template was just made and has to
    // be filled in, and a later run with another result than 0 or -1 goes on to unlock.
    int made = create_unlockCO_template_file(path);
    if (made == -1) return user_info_mode_error("Failed to create signature template file");
    if (made == 0) {
        std::printf(
            "Template file is created at \" %s \"\nProvide sign path in template file and RUN "
            "again.\n",
            path);
        return 0;
    }
    UnlockState u{{co_name, path, nullptr}};
    AllNodesOp op{run_unlock_co, &u, nullptr, nullptr, nullptr, RetryForm::A, false};
    run_on_all_nodes(op, "unlockCO on %d nodes\n");
    // The driver's answer is 0 only when some session became restricted.
    if (u.restricted) print_restricted_notice();
    return 0;
}

}  // namespace amberw

// The key-backup-key slot commands, the EC pre-generated key cache and the
// Secure Machine application: update, control, delete and diagnostics.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli_shell.h"
#include "command_handlers.h"
#include "hsm_ops.h"
#include "server_table.h"
#include "zym2_images.h"
#include "zym2_sm.h"

namespace amberw {

namespace {

// Pairs the word typed by the user with the code byte that sm_ctrl puts in the request. A new
// action needs just a new row in the table.
struct SmAction {
    const char *word;
    uint8_t code;
};
constexpr SmAction kSmActions[] = {{"stop", 0}, {"start", 1}, {"status", 2}};

// Global mode of the slot commands: every present server, connected or
// not (the operation reports a disconnected one), with no question.
void every_present_server(int (*op)(ServerConn *)) {
    if (is_connected_servers_cnt_zero()) return;
    // Unused ids give null and are skipped. The result of op is dropped, so a failure on one
    // server does not stop the rest.
    for (int id = 0; id < kMaxServers; ++id)
        if (ServerConn *s = get_server_by_id(static_cast<uint32_t>(id))) op(s);
}

void kbk_command(int (*op)(ServerConn *)) {
    if (in_server_mode())
        op(current_server());
    else
        every_present_server(op);
}

// An output file is created (or emptied) up front, so a bad path fails
// before any server is asked.
bool create_output_file(const char *path, bool say_errno) {
    FILE *f = std::fopen(path, "w+");
    if (f) {
        std::fclose(f);
        return true;
    }
    // errno still belongs to the failed fopen; a library call placed between the two could
    // overwrite it.
    if (say_errno)
        std::printf("Cannot access file: %s\n", std::strerror(errno));
    else
        std::printf("Failed to open file path\n");
    return false;
}

// One operation on the current server (report flag 1), or the all-nodes
// driver with the operation's own lines (report flag 0).
void on_server_or_all(int (*run)(ServerConn *, void *), void *arg, const char *banner,
                      bool by_name) {
    if (in_server_mode()) {
        run(current_server(), arg);
        return;
    }
    // The message formats are null because the operations print their own results, as told by the
    // report flag.
    AllNodesOp op{run, arg, nullptr, nullptr, nullptr, RetryForm::A, false};
    if (by_name)
        run_on_all_nodes_by_name(op, banner);
    else
        run_on_all_nodes(op, banner);
}

// Read when the operation runs, so the same wrapper serves both branches of on_server_or_all
// without being told which one called it.
int single_flag() {
    return in_server_mode() ? 1 : 0;
}

// The handler casts const away only to fit the driver's void pointer; this puts it back, and the
// path is not written to.
int config_cache_get(ServerConn *s, void *path) {
    return getConfigPreGenCacheSize_on_node(s, static_cast<const char *>(path), single_flag());
}
int config_cache_set(ServerConn *s, void *path) {
    return setConfigPreGenCacheSize_on_node(s, static_cast<const char *>(path), single_flag());
}
int cache_get(ServerConn *s, void *) {
    return getPreGenCacheSize_on_node(s, single_flag());
}
int sm_update(ServerConn *s, void *args) {
    return smAppUpdate(s, static_cast<SmAppUpdateArgs *>(args), single_flag());
}
int sm_ctrl(ServerConn *s, void *action) {
    // Value-initialised, so every field of the request other than the action code is zero.
    SmAppCtrlArgs args{};
    args.req21 = *static_cast<uint8_t *>(action);
    return smAppCtrl(s, &args, single_flag());
}
int sm_delete(ServerConn *s, void *) {
    return smAppDelete_Command(s, single_flag());
}

// Global diagnostics: each server's report goes into the one log file
// under a heading that names it.
int sm_diag_all(ServerConn *s, void *path) {
    const char *log = static_cast<const char *>(path);
    std::printf("\nsmAppDiagInfo on server(%d)\n", s->id);
    // Append mode keeps the reports of the servers before this one. The handler has emptied the
    // file at the start, so the log holds one run only.
    FILE *f = std::fopen(log, "a+");
    if (!f) {
        std::printf("Failed to open file.\n");
        return kEndAllNodes;
    }
    std::fprintf(f, "\nsmAppDiagInfo on server %d(%s):\n", s->id, s->config->hostname);
    // Closing flushes the heading to the file before the command below, which gets the same path,
    // adds the report under it.
    std::fclose(f);
    return smAppDiagInfo_Command(s, log, 0);
}

// The size of a file opened for reading; false when it cannot be.
bool file_size(const char *path, uint32_t *size) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    // A failed seek and a failed ftell both end up as -1, so the one range test after the close
    // covers them.
    long end = ok ? std::ftell(f) : -1;
    std::fclose(f);
    // The size has to fit 32 bits: 4294967295 bytes is accepted, one byte more is refused instead
    // of being cut down.
    if (end < 0 || static_cast<unsigned long>(end) > 0xffffffffUL) return false;
    *size = static_cast<uint32_t>(end);
    return true;
}

}  // namespace

int listKBKSlots_cmd_end_func(ParsedCommand *) {
    kbk_command(listKBKSlotsCommand);
    return 0;
}

int setKBKPrimary_cmd_end_func(ParsedCommand *) {
    kbk_command(setKBKPrimaryCommand);
    return 0;
}

int getConfigPreGenCacheSize_end_func(ParsedCommand *cmd) {
    const char *path = libcommand_string(cmd, 1);
    if (!create_output_file(path, true)) return 0;
    on_server_or_all(config_cache_get, const_cast<char *>(path),
                     "getConfigPreGenCacheSize on %d nodes\n", false);
    return 0;
}

// The path must not go through create_output_file as in the get command, since that would empty
// the configuration file.
int setConfigPreGenCacheSize_end_func(ParsedCommand *cmd) {
    on_server_or_all(config_cache_set, const_cast<char *>(libcommand_string(cmd, 1)),
                     "setConfigPreGenCacheSize on %d nodes\n", false);
    return 0;
}

int getPreGenCacheSize_end_func(ParsedCommand *) {
    on_server_or_all(cache_get, nullptr, "getPreGenCacheSize on %d nodes\n", false);
    return 0;
}

int smAppUpdate_cmd_end_func(ParsedCommand *cmd) {
    SmAppUpdateArgs args{};
    args.image_path = libcommand_string(cmd, 1);
    args.signature_path = libcommand_string(cmd, 2);
    // Both files are measured before any server is involved. The assignment below compares
    // pointers, not text, to choose the field, so the two paths must be separate strings in memory
    // even when they name the same file.
    for (const char *path : {args.image_path, args.signature_path}) {
        uint32_t size = 0;
        if (!file_size(path, &size)) {
            std::printf("smAppUpdate failed: Failed to open %s\n", path);
            return 0;
        }
        (path == args.image_path ? args.image_size : args.signature_len) = size;
    }
    // When the option is absent the flag keeps the 0 from the initialiser, which passes the check
    // that follows.
    if (libcommand_is_value_set(cmd, 3)) libcommand_uint32val(cmd, 3, &args.update_disable);
    if (args.update_disable > 1) {
        std::printf("smAppUpdate failed: Update disable flag must be either 0 or 1\n");
        return 0;
    }
    on_server_or_all(sm_update, &args, "smAppUpdate on %d nodes\n", false);
    return 0;
}

int smAppCtrl_cmd_end_func(ParsedCommand *cmd) {
    const char *word = libcommand_string(cmd, 1);
    for (const SmAction &a : kSmActions) {
        if (std::strcmp(word, a.word) != 0) continue;
        // A local copy, because the table is const and the driver takes a plain void pointer. It
        // lives until the run returns.
        uint8_t code = a.code;
        on_server_or_all(sm_ctrl, &code, "smAppCtrl on %d nodes\n", false);
        return 0;
    }
    std::printf("smAppCtrl: Invalid action %s\n", word);
    return 0;
}

int smAppDelete_cmd_end_func(ParsedCommand *) {
    on_server_or_all(sm_delete, nullptr, "smAppDelete on %d nodes\n", true);
    return 0;
}

int smAppDiagInfo_cmd_end_func(ParsedCommand *cmd) {
    const char *path = libcommand_string(cmd, 1);
    // Empties the log once for the whole command; sm_diag_all depends on this, as it only appends.
    if (!create_output_file(path, false)) return 0;
    if (in_server_mode()) {
        smAppDiagInfo_Command(current_server(), path, 1);
        return 0;
    }
    AllNodesOp op{sm_diag_all, const_cast<char *>(path), nullptr, nullptr, nullptr, RetryForm::A,
                  false};
    run_on_all_nodes_by_name(op, "smAppDiagInfo on %d nodes\n");
    return 0;
}

}  // namespace amberw

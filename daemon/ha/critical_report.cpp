// Critical-error reports (see critical_report.h): the key record or the
// login notice and record, then the alert script. The script is started by
// a short-lived intermediate child that forks the script's shell and exits
// at once, so the daemon reaps only that child and the script is adopted
// by init; nothing after fork allocates.
#include "critical_report.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon_conf.h"
#include "daemon_globals.h"
#include "error_report.h"
#include "ha_send.h"
#include "log.h"
#include "op_context.h"
#include "server_ctx.h"

// Handed to execve as it stands, so the script sees the daemon's own environment.
extern char **environ;

namespace {

constexpr size_t kScriptCommandLimit = 1019; /* what "sh %s '%s' &" always had room for */
// 3 + 2 + 3 characters. Together with the limit this leaves at most 1010 characters for script and
// file path: 8 + 1010 = 1018 passes, 1019 is refused.
constexpr size_t kScriptCommandExtra = 8;    /* "sh ", " '", "' &" */

// The record starts zeroed, so the key handles stay 0 for an operation without a get_key_handles
// handler. When the allocation fails no record is written, yet the caller still starts the script
// with the file's path.
void write_key_report(const OpContext *ctx) {
    auto *info = static_cast<CriticalKeyErrInfo *>(std::calloc(1, sizeof(CriticalKeyErrInfo)));
    if (!info) {
        LOG_ERR("Memory allocation failed.");
        return;
    }
    info->opcode = ctx->opcode;
    info->msg_type = ctx->msg_type;
    info->status = ctx->final_status;
    if (ctx->handlers.get_key_handles) ctx->handlers.get_key_handles(ctx, info->key_handles);
    std::memcpy(info->sync, ctx->key_status, sizeof info->sync);
    std::memcpy(info->cleanup, ctx->cleanup_status, sizeof info->cleanup);
    dump_key_err_info_to_file(ctx->critical_file, info);
    std::free(info);
}

// The notice of a failed cluster login to every server that is not down.
void send_login_notice(const OpContext *ctx) {
    DaemonMsgHeader h{};
    h.in_len = CRITICAL_NOTICE_BODY;
    h.msg_type = CRITICAL_NOTICE_TYPE;
    uint8_t body[CRITICAL_NOTICE_BODY] = {};
    const uint16_t opcode = 13;
    std::memcpy(body, &opcode, sizeof opcode);
    // The body is the opcode in host byte order at 0, zeros up to 24, then the 256 bytes of node
    // statuses, 280 in all.
    std::memcpy(body + 24, ctx->node_status, sizeof ctx->node_status);
    static_assert(24 + sizeof ctx->node_status == CRITICAL_NOTICE_BODY, "notice layout");
    // Held across the sends so that the list cannot change under the loop. Each server's mutex
    // covers only the reading of its state, connection and node id and is released before the
    // send.
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        Connection *mgmt = s->state != SRV_DOWN ? s->mgmt_conn : nullptr;
        const uint32_t node = s->nodeid;
        pthread_mutex_unlock(&s->mutex);
        if (!mgmt) continue;
        LOG_INF_AS("send_error_to_server", "Sending critical error info to cluster from node %d",
                   static_cast<int>(node));
        ha_send_plain(mgmt, &h, body, sizeof body);
    }
    pthread_mutex_unlock(&clust_srv_lock);
}

void write_login_report(const OpContext *ctx) {
    CriticalErrInfo info{};
    info.opcode = 13;
    std::memcpy(info.nodes, ctx->node_status, sizeof info.nodes);
    dump_err_info_to_file(ctx->critical_file, &info, 0, ctx->msg_type);
}

// The script's shell, in the grandchild: default signals, nothing inherited
// beyond 0-2. Only async-signal-safe calls.
[[noreturn]] void exec_script(char *const argv[], int max_fd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across execve, hence the explicit reset. The calls for SIGKILL
    // and SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Where the kernel refuses close_range, the descriptors are closed one by one up to the limit
    // taken before the fork.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int fd = 3; fd < max_fd; ++fd) close(fd);
    execve("/bin/sh", argv, environ);
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the daemon.
    _exit(127);
}

int spawn_detached(const char *script, const char *file) {
    char sh[] = "sh";
    char *const argv[] = {sh, const_cast<char *>(script), const_cast<char *>(file), nullptr};
    struct rlimit lim {};
    // An unlimited or very high limit is cut to 65536 to bound the closing loop; with a limit of
    // 1024 it closes 3 to 1023.
    const int max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                           ? static_cast<int>(lim.rlim_cur)
                           : 65536;
    // No handler of the daemon may run in the children.
    sigset_t all, old;
    // The children inherit the full mask, and exec_script restores default actions before it
    // unblocks anything. The calling thread gets its old mask back after the fork.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = fork();
    if (child == 0) {
        const pid_t shell = fork();
        if (shell == 0) exec_script(argv, max_fd);
        // The exit status carries only whether the second fork worked.
        _exit(shell < 0 ? 1 : 0);
    }
    // Saved at once, since later calls may overwrite errno.
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) {
        LOG_ERR_AS("run_critical_script", "Failed to run critical script %s, ret:%d", script,
                   fork_errno);
        return -1;
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Success means that the shell process was created, not that the script ran or succeeded. A
    // failed second fork exits with 1, which is logged as the raw wait status 256.
    if (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LOG_ERR_AS("run_critical_script", "Failed to run critical script %s, ret:%d", script,
                   r < 0 ? errno : status);
        return -1;
    }
    return 0;
}

}  // namespace

int run_critical_script(const char *file) {
    const char *fn = "run_critical_script";
    LOG_INF_AS(fn, "Critical error info logs are generated in %s file", file);
    const char *script = conf.CriticalAlertScript;
    if (script[0] == '\0') {
        LOG_ERR_AS(fn, "No Alert script specified");
        return -1;
    }
    // Read permission is enough, because sh opens the script as its argument and the file need not
    // be executable.
    if (access(script, R_OK) != 0) {
        LOG_ERR_AS(fn, "Failed to access critical alert script %s", script);
        return -1;
    }
    const size_t len = kScriptCommandExtra + std::strlen(script) + std::strlen(file);
    if (len >= kScriptCommandLimit) {
        LOG_ERR_AS(fn, "Failed to create critical script command ret:%d", static_cast<int>(len));
        return -1;
    }
    return spawn_detached(script, file);
}

// A failed script start does not change the result: 0 says that the operation was of a reported
// kind. For other kinds neither a file nor a script run results.
int handle_critical_error(OpContext *ctx) {
    LOG_INF("Handling critical error for opcode: 0x%x", ctx->opcode);
    if (is_key_create_opcode(ctx->msg_type, ctx->opcode)) {
        write_key_report(ctx);
    } else if (ctx->msg_type == 'V' && ctx->opcode == 13) {
        send_login_notice(ctx);
        write_login_report(ctx);
    } else {
        LOG_INF("Not handled");
        return -1;
    }
    run_critical_script(ctx->critical_file);
    return 0;
}

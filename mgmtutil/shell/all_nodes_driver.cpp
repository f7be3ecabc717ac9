// The all-nodes driver every global-mode command reuses: a banner, each
// occupied slot in id order, and Retry/Ignore/Abort after a failure. The
// keepalive thread may disconnect a server between two steps, so the
// connected flag is read again before every run.
#include <cstdio>

#include "cli_shell.h"
#include "client_helpers.h"
#include "scard_link.h"
#include "server_table.h"

namespace amberw {

namespace {

void print_server_line(const char *format, const ServerConn *s) {
    if (format) std::printf(format, s->id, s->config->hostname);
}

void print_disconnected(const AllNodesOp &op, const ServerConn *s, bool retrying, bool by_name) {
    const char *format = retrying && op.retried_disconnected_line ? op.retried_disconnected_line
                         : op.disconnected_line                   ? op.disconnected_line
                                                : "Server %d(%s) is disconnected\n";
    if (by_name)
        std::printf(format, s->id, s->config->name);
    else
        print_server_line(format, s);
}

void end_smart_card(const AllNodesOp &op) {
    if (!op.smart_card) return;
    scard_end_commands();
    scard_shutdown();
}

// 'R', 'I' or 'A' from the user; anything else is asked again.
int ask_retry() {
    for (;;) {
        int answer = read_confirmation_option("\nRetry/Ignore/Abort?(R/I/A):");
        if (answer == 'R' || answer == 'I' || answer == 'A') return answer;
        std::printf("Invalid option");
    }
}

int drive(const AllNodesOp &op, const char *banner, bool by_name) {
    if (is_connected_servers_cnt_zero()) return 0;
    if (banner) std::printf(banner, get_num_of_servers());
    if (op.smart_card) scard_first_command();
    int result = 0;
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *s = get_server_by_id(static_cast<uint32_t>(id));
        if (!s) continue;
        for (bool retrying = false;; retrying = true) {
            if (!s->connected && !(op.form == RetryForm::Unchecked && retrying)) {
                // Form B drops a retried server that went away silently.
                if (!(op.form == RetryForm::B && retrying))
                    print_disconnected(op, s, retrying, by_name);
                break;
            }
            result = op.run(s, op.arg);
            if (result == kEndAllNodes) {
                end_smart_card(op);
                return -1;
            }
            if (result == 0) {
                print_server_line(op.success_line, s);
                break;
            }
            print_server_line(op.failure_line, s);
            int answer = ask_retry();
            if (answer == 'I') break;
            if (answer == 'A') {
                end_smart_card(op);
                return result;
            }
        }
    }
    end_smart_card(op);
    return result;
}

}  // namespace

int run_on_all_nodes(const AllNodesOp &op, const char *banner) {
    return drive(op, banner, false);
}

int run_on_all_nodes_by_name(const AllNodesOp &op, const char *banner) {
    return drive(op, banner, true);
}

}  // namespace amberw

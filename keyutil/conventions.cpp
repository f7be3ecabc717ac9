// Result lines, help blocks and cluster status, printed the same way by
// every handler.
#include "conventions.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shell_state.h"
#include "zym2_certs.h"
#include "zym2_msg.h"
#include "zym2_sessions.h"
#include "zym3.h"

namespace keyutil {

namespace {

// sleep() takes an argument and returns a value, so it needs this wrapper to fit the table's
// sleep_second pointer.
void sleep_one_second() {
    sleep(1);
}

}  // namespace

ShellSdk real_shell_sdk() {
    return {.find_single_key = &Zym3FindSingleKey,
            .delete_key = &Zym3DeleteKey,
            .cluster_status = &Zym2GetReqClusterStatus,
            .get_cert = &Zym2GetCert,
            .list_users = &Zym3ListUsers,
            .sleep_second = &sleep_one_second};
}

// Mutable on purpose: code that calls through this table picks up a replaced entry on its next
// call, and assigning real_shell_sdk() restores it.
ShellSdk shell_sdk = real_shell_sdk();

// A zero status keeps its text on the same line after a colon; any other status puts the text on a
// line of its own after a blank one.
void print_result(const char *name, StatusCode status) {
    std::printf("\n\t%s returned: 0x%02x %s%s\n", name, status, status == 0 ? ": " : "\n\n\t",
                Zym2ResultAsString(status));
}

void print_help_head(const char *description, const char *const *syntax, size_t syntax_count) {
    std::printf("\n");
    std::printf("\nDescription");
    std::printf("\n===========");
    std::printf("%s", description);
    std::printf("\n");
    for (size_t i = 0; i < syntax_count; ++i) std::printf("%s", syntax[i]);
    std::printf("\n");
}

void print_help_block(const HelpText &help) {
    print_help_head(help.description, help.syntax, help.syntax_count);
    for (size_t i = 0; i < help.option_count; ++i) std::printf("%s", help.options[i]);
    std::printf("\n");
}

StatusCode refuse_with_help(const char *line, const HelpText &help) {
    if (line) std::printf("%s", line);
    print_help_block(help);
    return 0;
}

void print_no_arguments(const char *refusal, const char *description) {
    std::printf("%s", refusal);
    std::printf("\nDescription:");
    std::printf("%s", description);
}

void print_cluster_error(uint32_t request_id, uint32_t *ok_count, uint32_t *answered) {
    ClusterStatusEntry entries[32];
    std::memset(entries, 0, sizeof entries);
    // A failed query returns before the counts are written, so callers should initialise them.
    if (shell_sdk.cluster_status(0, reinterpret_cast<uint8_t *>(entries), request_id) != 0) {
        std::printf("Couldn't get cluster error info");
        return;
    }
    std::printf("\n\tCluster Status:\n");
    uint32_t ok = 0, shown = 0;
    for (const ClusterStatusEntry &e : entries) {
        // A node id of -1 marks an unused slot. With three members answering 0, 0 and 5 and the
        // other 29 slots at -1, ok ends at 2 and shown at 3.
        if (e.node_id == -1) continue;
        std::printf("\tNode id %d status: 0x%08x : %s\n", e.node_id,
                    static_cast<uint32_t>(e.status),
                    Zym2ResultAsString(static_cast<StatusCode>(e.status)));
        ++shown;
        if (e.status == 0) ++ok;
    }
    if (ok_count) *ok_count = ok;
    if (answered) *answered = shown;
}

void report_cluster_status(StatusCode status, uint32_t *request_id, uint32_t *ok_count,
                           uint32_t *answered) {
    // Resetting the caller's id as well keeps later code from asking about a request whose link is
    // gone.
    if (amberward_error_code(status)) {
        *request_id = kNoRequest;
        return;
    }
    // An id still at kNoRequest means there is nothing to query, so the counts are left as the
    // caller set them.
    if (*request_id != kNoRequest) print_cluster_error(*request_id, ok_count, answered);
}

}  // namespace keyutil

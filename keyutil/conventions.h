// What every command handler shares: the result line, the help block, the
// per-member cluster status, and the SDK calls the shared code makes,
// reached through one table so tests can stand in for the cluster.
#ifndef KEYUTIL_CONVENTIONS_H
#define KEYUTIL_CONVENTIONS_H

#include <cstddef>
#include <cstdint>

#include "zym2_status.h"
#include "zym2_users.h"

namespace keyutil {

// The SDK calls of the shared code (key synchronisation wait, cluster
// status, attestation certificate), the user list's pages, and the wait's
// one-second pause.
struct ShellSdk {
    StatusCode (*find_single_key)(uint32_t session, uint64_t key, uint32_t *request_id);
    StatusCode (*delete_key)(uint32_t session, uint64_t key, uint32_t *request_id);
    StatusCode (*cluster_status)(uint32_t ignored, uint8_t *out256, uint32_t request_id);
    StatusCode (*get_cert)(uint32_t session, uint32_t type, uint8_t *buf, uint32_t *len);
    StatusCode (*list_users)(uint32_t session, uint32_t start, UserListEntry *entries,
                             uint32_t *count, uint32_t *total, uint32_t *request_id);
    void (*sleep_second)();
};
extern ShellSdk shell_sdk;
// The real SDK's table, for restoring after a test.
ShellSdk real_shell_sdk();

// "\n\t<name> returned: 0x%02x %s%s\n": ": " after a success, a line break
// before the text of a failure.
void print_result(const char *name, StatusCode status);

struct HelpText {
    const char *description;    // begins with "\n"
    const char *const *syntax;  // lines, the first "\nSyntax: <word>..."
    size_t syntax_count;
    const char *const *options;  // "\nWhere: -h ..." then one line per option
    size_t option_count;
};
// A help text from its line arrays.
template <size_t S, size_t O>
constexpr HelpText help_text(const char *description, const char *const (&syntax)[S],
                             const char *const (&options)[O]) {
    return {description, syntax, S, options, O};
}
void print_help_block(const HelpText &help);
// The block up to its option lines: the head, description and syntax.
void print_help_head(const char *description, const char *const *syntax, size_t syntax_count);
// A handler's refusal: the line (when given), then the help block; the
// command ends with status 0, as every help does.
StatusCode refuse_with_help(const char *line, const HelpText &help);

// "\n\tThis command doesn't expect any arguments" (or the given variant),
// "\nDescription:" and the description line.
void print_no_arguments(const char *refusal, const char *description);

// Prints the per-member status of a request; the counts of members with
// status 0 and of members shown, when given. A failed query prints
// "Couldn't get cluster error info" and leaves the counts alone.
void print_cluster_error(uint32_t request_id, uint32_t *ok_count, uint32_t *answered);

// After a request: a lost daemon link forgets the request id and prints
// nothing; otherwise the cluster status of a sent request.
void report_cluster_status(StatusCode status, uint32_t *request_id, uint32_t *ok_count = nullptr,
                           uint32_t *answered = nullptr);

}  // namespace keyutil

#endif

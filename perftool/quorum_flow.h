// The quorum approval flow of a run with "-mofn": a key-use token for the
// run's private key, signed by the operator's approver key, approved from
// the operator's template, and the partition's tokens listed; and the two
// commands it runs, approveToken and listTokens.
#ifndef PERFTOOL_QUORUM_FLOW_H
#define PERFTOOL_QUORUM_FLOW_H

#include <cstdint>
#include <cstdio>

#include "zym2_status.h"

namespace perftool {

// Runs the flow in `dir` for `private_key` on the main session. A failed
// token request or signature ends the program with status 1 (ProgramEnd);
// the results of the approval and the listing are printed, not checked.
void quorum_flow(const char *dir, uint64_t private_key);

// "approveToken -af <template>": 0 or the approval's status when approvals
// were sent; non-zero when the template or a file it names was refused.
int32_t approveToken(int argc, const char *const *argv, uint32_t session);
// "listTokens": prints every token page; the last status, else the number
// of pages printed; -1 after the description, -12 without memory.
int32_t listTokens(int argc, const char *const *argv, uint32_t session);

// Opens `path` for reading only when it is a regular file of this user,
// not through a symbolic link; with `private_only` also without group or
// other access. Null otherwise.
FILE *open_owned_file(const char *path, bool private_only);

}  // namespace perftool

#endif

// Quorum token commands: getToken (one token file for all servers in
// global mode), approveToken, delToken and listTokens. Files are read and
// checked before anything is sent; the drivers ask Retry/Ignore/Abort.
#include <cstdio>
#include <cstring>

#include "cli_shell.h"
#include "command_handlers.h"
#include "ops_common.h"
#include "quorum_files.h"
#include "quorum_ops.h"
#include "server_table.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// The first two are buffer capacities, handed over as in/out lengths. kMoreTokens is a listTokens
// result that is not a failure: it says another page follows.
constexpr uint32_t kTokenAnswerLen = 2560, kListPageLen = 8836, kMoreTokens = 183;
// kCleanFlag is the one value getToken accepts for its flag option. kDeleteByKey is the delToken
// type that goes with a record holding a key handle.
constexpr uint32_t kCleanFlag = 4, kDeleteByKey = 8;

// These two services need a key handle in getToken; the others must not have one.
bool is_cu_service(uint32_t service) {
    return service == 5 || service == 6;
}
// Together with is_cu_service this splits 0 to 10 into two classes without overlap. A number above
// 10 is in neither, which is how getToken recognises an invalid service.
bool is_co_token_service(uint32_t service) {
    return service <= 10 && !is_cu_service(service);
}

// The token file must take an append before anything is asked.
bool token_file_writable(const char *path) {
    // Append mode creates a missing file but leaves existing content alone. Probing with "wb"
    // would wipe the old tokens even if the server then refused to give new ones.
    FILE *f = std::fopen(path, "ab");
    if (!f) {
        std::printf("Unable to open file %s\n", path);
        return false;
    }
    std::fclose(f);
    return true;
}

// Writes the tokens ("wb" or "ab"); false after the message.
bool write_tokens(const char *path, const char *mode, const uint8_t *tokens, uint32_t len,
                  const char *open_failure) {
    // open_failure is used as a printf format and must hold exactly one %s, for the path.
    FILE *f = std::fopen(path, mode);
    if (!f) {
        std::printf(open_failure, path);
        return false;
    }
    // With an element size of 1 the result counts bytes, so it compares directly with len. After a
    // short write the part that got through stays in the file.
    const size_t written = std::fwrite(tokens, 1, len, f);
    std::fclose(f);
    if (written != len) {
        std::printf("coudn't write all token info, %u byte written of %u\n",
                    static_cast<unsigned>(written), len);
        return false;
    }
    return true;
}

// One instance serves the whole run. Everything in it is fixed input except file_started, which
// carries state from one server to the next.
struct GetTokenArgs {
    uint32_t service;
    uint64_t key;
    uint32_t flags;
    const char *user;
    const char *file;
    bool file_started;
};

// Prints its own success line but leaves the failure of getToken to the format given in the
// operation, so a line must not be added here for that case.
int gettoken_on_node(ServerConn *s, void *arg) {
    auto *a = static_cast<GetTokenArgs *>(arg);
    uint8_t tokens[kTokenAnswerLen] = {};
    // Goes in as the capacity of the buffer and comes back as the number of bytes to write and
    // print.
    uint32_t len = sizeof tokens;
    int rc = getToken(s, a->service, a->key, a->user, tokens, &len, a->flags);
    // file_started is untouched on this path, so the next server that succeeds still replaces the
    // old file.
    if (rc != 0) return rc;
    std::printf("getToken success on server %d(%s)\n", s->id, s->config->hostname);
    // The first server's tokens replace whatever the file held.
    if (!write_tokens(a->file, a->file_started ? "ab" : "wb", tokens, len,
                      "getToken failed: unable to open file '%s'\n"))
        return kEndAllNodes;
    // Set only after a complete write. If server 0 fails and servers 1 and 2 succeed, server 1
    // opens with "wb" and server 2 with "ab", leaving just the tokens of this run.
    a->file_started = true;
    printTokens(tokens, len);
    return 0;
}

void gettoken_on_all_nodes(GetTokenArgs *a) {
    if (a->service == 1 || a->service == 2) {
        std::printf("Cannot getToken for service %d in global mode\n", a->service);
        std::printf("Global mode does not support BACKUP_BY_CO and CLONING services\n");
        return;
    }
    // Comes before the probe because the probe creates a missing file; with no server connected no
    // empty token file is left behind.
    if (is_connected_servers_cnt_zero()) return;
    std::printf("getToken on %d nodes\n", get_num_of_servers());
    if (!token_file_writable(a->file)) return;
    AllNodesOp op{
        gettoken_on_node,     a,    nullptr, "Failed to get tokens on Server %d(%s)\n", nullptr,
        RetryForm::Unchecked, false};
    run_on_all_nodes(op, nullptr);
}

// A single server's answer is the whole content, so the file is opened with "wb" without any
// started state. If getToken fails, an existing file keeps its old tokens.
void gettoken_on_server(ServerConn *s, GetTokenArgs *a) {
    if (!token_file_writable(a->file)) return;
    uint8_t tokens[kTokenAnswerLen] = {};
    uint32_t len = sizeof tokens;
    if (getToken(s, a->service, a->key, a->user, tokens, &len, a->flags) != 0) return;
    std::printf("getToken success\n");
    if (write_tokens(a->file, "wb", tokens, len, "Unable to open file %s\n"))
        printTokens(tokens, len);
}

// The tokens, their length and the delete type of one delToken line.
struct DeleteArgs {
    // Borrowed, and null for the delete types 2 and 4, which carry no token bytes.
    const uint8_t *tokens;
    uint32_t len;
    uint32_t type;
};

// Reads bytes 4 to 7 as a big-endian number: 00 00 00 02 is node 2. The caller must pass the start
// of a whole record.
uint32_t token_node_id(const uint8_t *token) {
    return get_be32(token + 4);
}

// A token file goes to each server as that server's own token only.
int deltoken_on_node(ServerConn *s, void *arg) {
    auto *a = static_cast<DeleteArgs *>(arg);
    // A non-zero type does not depend on tokens made for a particular node, so the same arguments
    // go to each server.
    if (a->type != 0) return delToken(s, a->tokens, a->len, a->type);
    // Steps through whole records, and the bound leaves out a partial one at the end. With records
    // for nodes 0, 1 and 2, the server whose node_id is 1 gets the second record alone. The null
    // test skips the loop when there are no token bytes.
    for (uint32_t at = 0; a->tokens && at + kTokenLen <= a->len; at += kTokenLen)
        if (token_node_id(a->tokens + at) == s->node_id)
            return delToken(s, a->tokens + at, kTokenLen, 0);
    std::printf("Improper token\n");
    return kEndAllNodes;
}

void deltoken_on_all_nodes(DeleteArgs *a) {
    AllNodesOp op{deltoken_on_node,
                  a,
                  "delToken success on server %d(%s)\n",
                  "Unable to delete tokens on server %d(%s)\n",
                  nullptr,
                  RetryForm::Unchecked,
                  false};
    run_on_all_nodes(op, "Delete token on %d nodes\n");
}

// In server mode the buffer is sent as given, with all its records; picking one record by node
// happens only in the global callback.
void run_delete(DeleteArgs *a) {
    ServerConn *s = current_server();
    if (!s) {
        deltoken_on_all_nodes(a);
        return;
    }
    if (delToken(s, a->tokens, a->len, a->type) == 0) std::printf("delToken success\n");
}

// Sends the token and approval lists in r unchanged to each server. Failure is reported here with
// the status text, success by the format in the operation, so each outcome is printed once.
int approvetoken_on_node(ServerConn *s, void *arg) {
    auto *r = static_cast<ApprovalRequest *>(arg);
    uint32_t results[kMaxApprovals] = {};
    int rc = approveToken(s, nullptr, r->token_count, r->tokens.data(), r->approval_count,
                          r->approvals.data(), results);
    if (rc == 0) return 0;
    std::printf("approveToken failed on server %d(%s)\n", s->id, s->config->hostname);
    std::printf("Error message: %s\n", Zym2ResultAsString(static_cast<StatusCode>(rc)));
    return rc;
}

// One server's token list, page by page.
int listtoken_on_node(ServerConn *s) {
    std::printf("\n=====================\n");
    std::printf("    Server %d(%s)\n", s->id, s->config->hostname);
    std::printf("=====================\n");
    ByteList page(kListPageLen);
    // Index of the first entry of the next page; when the last page is done it equals the total.
    uint32_t first = 0;
    for (;;) {
        // Both are set anew for each page, because listTokens overwrites them and the length must
        // again state the full capacity.
        uint32_t len = kListPageLen, count = 0;
        int rc = listTokens(s, first, page.data(), &len, &count);
        // "More follow" with no entry would ask for the same page for ever.
        const bool stuck = rc == static_cast<int>(kMoreTokens) && count == 0;
        // Zero means this was the last page and kMoreTokens that another follows; any other code
        // ends the listing for this server.
        if ((rc != 0 && rc != static_cast<int>(kMoreTokens)) || stuck) {
            std::printf("Error message: %s\n", Zym2ResultAsString(static_cast<StatusCode>(rc)));
            return rc;
        }
        // On "more follow" the length is what the whole list needs; only
        // the page is here.
        printTokenInfo2(page.data(), len < kListPageLen ? len : kListPageLen, count, first);
        // Must come after the print, which numbers from the old value. With pages of 100 and 20
        // entries, first goes 0, 100, 120 and the total printed is 120.
        first += count;
        if (rc == 0) {
            std::printf("\nNum of tokens = %d\n", static_cast<int>(first));
            return 0;
        }
    }
}

}  // namespace

// All argument checks run before the token file is touched or a server is asked.
int gettoken_cmd_end_func(ParsedCommand *cmd) {
    // An absent key is stored as 0, so 0 stands for "no key" in the checks below and a typed 0
    // counts as absent.
    GetTokenArgs a{cmd->u32_values[1],    cmd->is_set[4] ? cmd->u64_values[4] : 0,
                   cmd->u32_values[5],    cmd->string_values[2],
                   cmd->string_values[3], false};
    if (cmd->is_set[5] && a.flags != kCleanFlag) {
        std::printf("Invalid Flag\n");
        std::printf("4 - Clean timed out tokens if there are no free tokens\n");
        return 0;
    }
    if (is_cu_service(a.service) && a.key == 0) {
        std::printf("Specify Key for CU services\n");
        return 0;
    }
    if (is_co_token_service(a.service) && a.key != 0) {
        std::printf("\nKey is not required for CO services\n");
        return 0;
    }
    // Only numbers above 10 get here. Service 11 belongs to neither class, so it passes both key
    // checks above and is refused at this point.
    if (!is_cu_service(a.service) && !is_co_token_service(a.service)) {
        std::printf("Invalid MxN Service\n");
        return 0;
    }
    if (ServerConn *s = current_server())
        gettoken_on_server(s, &a);
    else
        gettoken_on_all_nodes(&a);
    return 0;
}

int approvetoken_cmd_end_func(ParsedCommand *cmd) {
    ServerConn *s = current_server();
    ApprovalRequest r;
    // The loader is told whether this is a global run, which is why the current server is looked
    // up first.
    if (load_approval_request(cmd->string_values[1], s == nullptr, &r) != 0) return 0;
    if (!s) {
        AllNodesOp op{
            approvetoken_on_node, &r,   "approveToken success on server %d(%s)\n", nullptr, nullptr,
            RetryForm::Unchecked, false};
        run_on_all_nodes(op, "Approve token on %d nodes\n");
        return 0;
    }
    uint32_t results[kMaxApprovals] = {};
    // The second argument is r.single when the loader filled it and null otherwise; the global
    // callback passes null there.
    if (approveToken(s, r.single.empty() ? nullptr : r.single.data(), r.token_count,
                     r.tokens.data(), r.approval_count, r.approvals.data(), results) == 0)
        std::printf("approveToken success\n");
    return 0;
}

int deltoken_cmd_end_func(ParsedCommand *cmd) {
    if (cmd->is_set[2]) {
        const uint64_t handle = cmd->u64_values[2];
        if (handle == 0) {
            DeleteArgs a{nullptr, 0, 0};
            run_delete(&a);
            return 0;
        }
        // A zeroed token-sized record that carries just the handle, high half in bytes 8 to 11 and
        // low half in 12 to 15, big-endian. Handle 0x0000000100000002 gives 00 00 00 01 followed
        // by 00 00 00 02.
        uint8_t record[kTokenLen] = {};
        put_be32(record + 8, static_cast<uint32_t>(handle >> 32));
        put_be32(record + 12, static_cast<uint32_t>(handle));
        DeleteArgs a{record, kTokenLen, kDeleteByKey};
        run_delete(&a);
        return 0;
    }
    // The word is either a delete type or a file name. The types are tested first, so a token file
    // called 2 or 4 has to be given with a path, such as ./2.
    const char *word = cmd->string_values[3];
    if (std::strcmp(word, "2") == 0 || std::strcmp(word, "4") == 0) {
        DeleteArgs a{nullptr, 0, static_cast<uint32_t>(word[0] - '0')};
        run_delete(&a);
        return 0;
    }
    ByteList tokens;
    // A file without tokens ends the command before any server is contacted.
    if (load_token_file(word, &tokens) != 0 || tokens.empty()) return 0;
    DeleteArgs a{tokens.data(), static_cast<uint32_t>(tokens.size()), 0};
    run_delete(&a);
    return 0;
}

int listtoken_cmd_end_func(ParsedCommand *) {
    if (ServerConn *s = current_server()) {
        if (listtoken_on_node(s) == 0) std::printf("\nlistTokens success\n");
        return 0;
    }
    if (is_connected_servers_cnt_zero()) return 0;
    int last = -1;
    // Walks the ids itself instead of using the driver, so there is no Retry/Ignore/Abort question
    // and a failed server does not keep the later ones from being listed.
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *s = get_server_by_id(static_cast<uint32_t>(id));
        if (!s) continue;
        if (!s->connected) {
            std::printf("Server %d(%s) is disconnected\n", id, s->config->hostname);
            continue;
        }
        last = listtoken_on_node(s);
    }
    if (last == 0) std::printf("\nlistTokens success\n");
    return 0;
}

}  // namespace amberw

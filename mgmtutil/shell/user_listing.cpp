// Commands that read whole user lists or move one user: listUsers, the
// comparison of user lists across servers (getUserDiffMap) and syncUser.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "key_ops.h"
#include "ops_common.h"
#include "server_table.h"
#include "user_commands.h"
#include "user_ops.h"

namespace amberw {

namespace {

// Reads user lists from servers to print them or to show which servers hold the same users, and
// carries one user's masked object from one server to another. get_user_list does the paged
// reading for both the listing and the comparison, and a UserList owns the resulting array until
// it goes out of scope. The end functions check the mode and the typed words, then leave the work
// to the _node functions. Comparison and copy require server mode, since the current server is
// their source; outside that mode the listing walks the whole server table.
constexpr uint32_t kPageEntries = 200;
constexpr uint32_t kMaxDiffUserId = 1024;
constexpr size_t kUserObjectLen = 6000;
// An entry's 32-bit status word splits into bit 31, bit 30 and a failure count in the low 30 bits;
// the three masks do not overlap.
constexpr uint32_t kMofnKeyBit = 1u << 31, kTwoFactorBit = 1u << 30, kFailureMask = 0x3fffffff;

// Owns the array and frees it on destruction. A copy would free the same array twice, so pass it
// by reference.
struct UserList {
    UserListEntry *entries = nullptr;
    uint32_t count = 0;
    ServerConn *server = nullptr;
    ~UserList() { std::free(entries); }
};

// The name of an entry, bounded by its field: the HSM's bytes need no NUL.
std::string entry_name(const UserListEntry &e) {
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

const char *yes_no(bool on) {
    return on ? "YES" : "NO";
}

void print_entry(const UserListEntry &e) {
    // A status of 0x40000003 prints YES, 3 and YES, because the two-factor bit also turns the
    // MofnPubKey column on; 0x80000000 prints YES, 0 and NO.
    uint32_t status = get_be32(e.flags);
    std::printf("%10d\t%-5s\t\t%-32s\t%3s %15d\t\t %3s\n", static_cast<int>(get_be32(e.user_id)),
                user_type_name(get_be32(e.user_type)), entry_name(e).c_str(),
                yes_no(status & (kMofnKeyBit | kTwoFactorBit)),
                static_cast<int>(status & kFailureMask), yes_no(status & kTwoFactorBit));
}

// User ids are left out on purpose of the match: the same type and name under another id still
// counts as the same user. The type is compared as raw bytes, which needs no byte order conversion
// for equality.
bool same_user(const UserListEntry &a, const UserListEntry &b) {
    return std::memcmp(a.user_type, b.user_type, sizeof a.user_type) == 0 &&
           entry_name(a) == entry_name(b);
}

// One row of the diff map: the source's user and the node ids of the
// servers that hold a user of the same type and name.
void write_diff_row(FILE *out, const UserListEntry &e, const std::vector<UserList> &lists) {
    std::fprintf(out, "%d\t\t%-5s\t\t%-30s  ", static_cast<int>(get_be32(e.user_id)),
                 user_type_name(get_be32(e.user_type)), entry_name(e).c_str());
    for (const UserList &l : lists)
        for (uint32_t i = 0; i < l.count; ++i)
            if (same_user(e, l.entries[i])) {
                // Nodes 0 and 2 give "0,2,". The source's own server is among the lists, so its
                // node id appears too, and the break names a server once even if several entries
                // match.
                std::fprintf(out, "%d,", static_cast<int>(l.server->node_id));
                break;
            }
    std::fprintf(out, "\n");
}

using OutputFile = std::unique_ptr<FILE, int (*)(FILE *)>;

// Deleter for stdout, which must stay open after the OutputFile is gone.
int keep_open(FILE *) {
    return 0;
}

}  // namespace

int get_user_list(ServerConn *s, UserListEntry **entries, uint32_t *count) {
    *entries = nullptr;
    *count = 0;
    uint32_t got = 0, total = 0;
    // Called without a buffer and with a count of 0, just to learn the total that sizes the array.
    int rc = listUsersCommand(s, 0, nullptr, &got, &total);
    if (rc != 0) return rc;
    if (total == 0) return 0;
    auto *list = static_cast<UserListEntry *>(std::calloc(total, sizeof(UserListEntry)));
    if (!list) {
        std::printf("Memory allocation for users list failed\n");
        return -3;
    }
    uint32_t read = 0;
    while (read < total) {
        // A total of 450 is read as pages of 200, 200 and 50.
        uint32_t page = total - read < kPageEntries ? total - read : kPageEntries;
        // The next page is asked for by user id, not by index: after 200 entries it follows the id
        // stored at index 199, and 0 starts the list.
        uint32_t after = read ? get_be32(list[read - 1].user_id) : 0;
        // Not used afterwards: the first call's total fixed the array size, so the loop must not
        // read past it even if users were added meanwhile.
        uint32_t page_total = 0;
        rc = listUsersCommand(s, after, list + read, &page, &page_total);
        if (rc != 0) {
            std::free(list);
            return rc;
        }
        // An empty page before the total is reached would otherwise repeat forever; the caller
        // then gets a count smaller than the total.
        if (page == 0) break;
        read += page;
    }
    *entries = list;
    *count = read;
    return 0;
}

void listusers_node(ServerConn *s) {
    if (!s) {
        std::printf("listUsers failed: Invalid inputs\n");
        return;
    }
    if (!s->connected) {
        std::printf("Server %d(%s) is disconnected\n", s->id, s->config->hostname);
        return;
    }
    UserList l;
    // The array is written straight into l, whose destructor frees it; on failure get_user_list
    // leaves the pointer null.
    if (get_user_list(s, &l.entries, &l.count) != 0) return;
    std::printf("listUsers on server %d(%s):\n", s->id, s->config->hostname);
    std::printf("Number of users found:%d\n", static_cast<int>(l.count));
    std::printf(
        "\n    User Id    \tUser Type\tUser Name\t\t\t   MofnPubKey\t LoginFailureCnt\t 2FA\n");
    for (uint32_t i = 0; i < l.count; ++i) print_entry(l.entries[i]);
}

int listusers_end_cmd_func(ParsedCommand *) {
    if (in_server_mode()) {
        listusers_node(current_server());
        return 0;
    }
    // Tries ids 0 to kMaxServers - 1; empty slots are passed over silently, while disconnected
    // servers are named.
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *s = get_server_by_id(static_cast<uint32_t>(id));
        if (!s) continue;
        if (s->connected)
            listusers_node(s);
        else
            std::printf("Server %d(%s) is not connected\n", s->id, s->config->hostname);
    }
    return 0;
}

// Collects the list of every server before writing any row. Gives 0 also when the source has no
// users, -1 for an unopenable file or an unknown id, and otherwise the failing get_user_list
// result.
int user_diff_map_node(ServerConn *s, uint32_t user_id, const char *dump_file) {
    OutputFile out(stdout, keep_open);
    if (dump_file) {
        // "a+" adds to an earlier dump instead of replacing it. The assignment releases stdout
        // through keep_open before fclose becomes the deleter.
        out = OutputFile(std::fopen(dump_file, "a+"), std::fclose);
        if (!out) {
            std::printf("Unable to open file %s:%s\n", dump_file, std::strerror(errno));
            return -1;
        }
    }
    // Sized for all slots at once because source points into it and growth could move the
    // elements. The later resize only drops unused ones at the end, which keeps that pointer
    // valid.
    std::vector<UserList> lists(kMaxServers);
    const UserList *source = nullptr;
    size_t used = 0;
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *node = get_server_by_id(static_cast<uint32_t>(id));
        if (!node) continue;
        UserList &l = lists[used++];
        l.server = node;
        int rc = get_user_list(node, &l.entries, &l.count);
        // One unreadable server ends the comparison, since rows without it would look as if its
        // users were missing there.
        if (rc != 0) {
            std::printf("Unable to fectch user info from server %d(%s)\n", node->id,
                        node->config->hostname);
            return rc;
        }
        if (node == s) source = &l;
    }
    lists.resize(used);
    // source stays null when s is not in the server table, so this test also has to come before s
    // is dereferenced below.
    if (!source || source->count == 0) {
        std::printf("No users found on the given source node\n");
        return 0;
    }
    std::fprintf(out.get(), "\nSource Server: %d(%s)\n", s->id, s->config->hostname);
    const UserListEntry *only = nullptr;
    // An id of 0 selects every user of the source; any other picks the first entry with that id.
    if (user_id != 0) {
        for (uint32_t i = 0; i < source->count && !only; ++i)
            if (get_be32(source->entries[i].user_id) == user_id) only = &source->entries[i];
        if (!only) {
            std::printf("User with the given id %d not found on source node\n",
                        static_cast<int>(user_id));
            return -1;
        }
    }
    std::fprintf(out.get(), "\nUser Id\t\tUser Type\tUser Name\t\t\texists on\n");
    if (only) {
        write_diff_row(out.get(), *only, lists);
    } else {
        for (uint32_t i = 0; i < source->count; ++i)
            write_diff_row(out.get(), source->entries[i], lists);
    }
    return 0;
}

int getuserdiffmap_end_func(ParsedCommand *cmd) {
    if (!in_server_mode()) {
        std::printf("\nNot in SERVER MODE, something went wrong???\n");
        return 0;
    }
    uint32_t user_id = 0;
    libcommand_uint32val(cmd, 1, &user_id);
    // 0 to 1024 pass, with 0 asking for all users; 1025 is refused.
    if (user_id > kMaxDiffUserId) {
        std::printf("\ngetUserDiffMap failed: Invalid User Id\n");
        return 0;
    }
    if (user_diff_map_node(current_server(), user_id, optional_string(cmd, 3, nullptr)) == 0)
        std::printf("getUserDiffMap success\n");
    return 0;
}

int user_sync_by_node(ServerConn *source, ServerConn *target, uint64_t user_id) {
    std::unique_ptr<uint8_t[]> obj(new (std::nothrow) uint8_t[kUserObjectLen]);
    if (!obj) {
        std::printf("syncUser failed: memory allocation failure\n");
        return -3;
    }
    // Goes in as the buffer's capacity; the value left after the extraction is the length handed
    // to the insert.
    uint32_t len = kUserObjectLen;
    // Extraction comes first, so a failure here leaves the target untouched.
    int rc = extractMaskedUserObject(source, user_id, obj.get(), &len);
    if (rc != 0) {
        std::printf("syncUser failed: unable to extract User Object\n");
        return rc;
    }
    // The pointer is to this function's own copy of the id, so a change made through it does not
    // reach the caller.
    rc = insertMaskedUserObject(target, &user_id, obj.get(), len);
    if (rc != 0) {
        std::printf("syncUser failed: unable to insert User Object\n");
        return rc;
    }
    std::printf("syncUser success\n");
    return 0;
}

int syncuser_cmd_end_func(ParsedCommand *cmd) {
    if (!in_server_mode()) {
        std::printf("Not in SERVER MODE, something went wrong???\n");
        return 0;
    }
    uint64_t user_id = 0;
    uint32_t target_id = 0;
    libcommand_uint64val(cmd, 1, &user_id);
    libcommand_uint32val(cmd, 5, &target_id);
    if (!validate_serverID_in_range(target_id)) {
        std::printf("Invalid server id: server id should be in between 0 and 31.\n");
        return 0;
    }
    // Asked before the target is looked up, so an id in range but without a server is reported
    // only after the user agrees.
    if (!confirm_caution(warning)) return 0;
    ServerConn *target = get_server_by_id(target_id);
    if (!target) {
        std::printf("syncUser failed: no server/node with the given id %d\n",
                    static_cast<int>(target_id));
        return 0;
    }
    user_sync_by_node(current_server(), target, user_id);
    return 0;
}

}  // namespace amberw

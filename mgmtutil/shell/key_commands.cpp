// Key commands that read: the keys of a user, who holds a key, its
// attributes and the attribute list; and the server-to-server ones: copying
// a key, the key-diff map and a new owner. The global forms loop over the
// servers themselves and ask no Retry/Ignore/Abort.
#include <openssl/bn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "key_commands.h"
#include "key_ops.h"
#include "ops_common.h"
#include "server_table.h"
#include "zym2_attributes.h"

namespace amberw {

namespace {

// The handlers read their arguments with the keycmd readers, print the outcome and return 0 even
// on failure, so the printed lines are the result. Where a command has two forms, in_server_mode()
// chooses: the server form works on current_server(), the global form passes a lambda to
// keycmd::each_server or, for the key-diff map, looks up the server named by the first argument.
// Helpers above the handlers do the work for one server and give back its status. key_sync_by_node
// differs from the handlers in that it returns its status to the caller.
constexpr int kMaxIds = 8;

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

// The named file, created or truncated, else standard output; null when
// the file cannot be opened.
File output_to(const char *path, const char *mode) {
    // Opening truncates at once, so old content is lost even if the command then stops because no
    // server is connected. The deleter travels with the pointer: fclose for a file opened here,
    // no_close for stdout, which the shell still needs afterwards.
    return path ? File(std::fopen(path, mode), std::fclose) : File(stdout, no_close);
}

// The format must hold %d and then %s, to match the id and the host name.
void print_server_line(const char *format, const ServerConn *s) {
    std::printf(format, s->id, server_host(s));
}

// What getKeyInfoCommand fills.
struct KeyInfo {
    uint32_t sessions[kMaxIds] = {};
    // The counts go in as the arrays' capacity and are read back as the number of ids, which is
    // why they start at 8 and not at 0.
    uint8_t session_count = kMaxIds;
    uint16_t users[kMaxIds] = {};
    uint8_t user_count = kMaxIds;
    uint8_t manage_m = 0;
    uint8_t use_m = 0;
};

// Keeps the printing loops inside the arrays when a count is larger than they are: a session count
// of 10 lists eight ids.
int clamp_ids(uint8_t n) {
    return n < kMaxIds ? n : kMaxIds;
}

// The report of one server; true when the key is unusable.
bool write_key_report(FILE *out, const ServerConn *s, const KeyInfo &k) {
    std::fprintf(out, "Key Info on server %d(%s):\n", s->id, server_host(s));
    if (k.session_count > 0) {
        std::fprintf(out, "\n\tSession Key, shared by following %d session(s):\n", k.session_count);
        for (int i = 0; i < clamp_ids(k.session_count); ++i)
            std::fprintf(out, "\n\t\t 0x%x", k.sessions[i]);
    } else {
        std::fprintf(out, "\n\tToken/Flash Key,");
    }
    std::fprintf(out, "\n");
    if (k.user_count > 0) {
        // The first id is taken as the owner and the others as users it is shared with, so the
        // list starts at index 1 and its total is one less: 3 ids print one owner and 2 users.
        std::fprintf(out, "\n\tOwned by user %d\n", k.users[0]);
        if (k.user_count > 1) {
            std::fprintf(out, "\n\talso, shared to following %d user(s):\n", k.user_count - 1);
            for (int i = 1; i < clamp_ids(k.user_count); ++i)
                std::fprintf(out, "\n\t\t %d", k.users[i]);
        }
    } else {
        std::fprintf(out, "\n\tAlso, global Key, accessible by all users");
    }
    // With 0 or 1 no group of users has to approve, so the line is left out.
    if (k.manage_m > 1)
        std::fprintf(out, "\n\t %d Users need to approve to manage this key", k.manage_m);
    if (k.use_m > 1) std::fprintf(out, "\n\t %d Users need to approve to use this key", k.use_m);
    // With manage_m 3 and two users the approvals cannot be gathered. The early return skips the
    // use_m advice and gives the flag that ends the global walk in getkeyinfo_end_func.
    if (k.manage_m > k.user_count) {
        std::fprintf(out,
                     "\n\t This key is unusable as manage key M value is greater than the key "
                     "shared user count. Better delete this.");
        return true;
    }
    // Here sharing the key still helps, so the shortfall is printed and the result stays false:
    // use_m 4 with two users asks for 2 more.
    if (k.use_m > k.user_count)
        std::fprintf(out,
                     "\n\t key needs to be shared with %d other users to use it, as use key M "
                     "value is greater than the key shared user count.",
                     k.use_m - k.user_count);
    return false;
}

// One server's key information; 0 and *unusable, else the operation's
// status (it has reported).
int key_info_on(ServerConn *s, uint64_t key, FILE *out, bool *unusable) {
    KeyInfo k;
    int rc = getKeyInfoCommand(s, key, k.sessions, &k.session_count, k.users, &k.user_count,
                               &k.manage_m, &k.use_m);
    // *unusable is left untouched on failure, so a server that gives no answer does not end the
    // walk over the others.
    if (rc != 0) return rc;
    *unusable = write_key_report(out, s, k);
    std::fprintf(out, "\n");
    return 0;
}

void attribute_heading(const ServerConn *s, FILE *out) {
    std::fprintf(out, "getAttribute Value on server %d(%s):\n", s->id, server_host(s));
}

// The attribute of one server written to `out`; the operation's status.
// The global loop heads each server before asking it; a single server is
// headed only once its value has been read.
int dump_attribute_of(ServerConn *s, uint64_t key, uint32_t attr, FILE *out, bool head_first) {
    uint8_t *value = nullptr;
    uint32_t len = 0;
    if (head_first) attribute_heading(s, out);
    int rc = getAttributeCommand(s, key, attr, &value, &len);
    if (rc != 0) return rc;
    if (!head_first) attribute_heading(s, out);
    dumpAttribute_utils(out, value, len, attr_type_to_name(attr));
    // After a successful read the buffer belongs to this function, so it is released once dumped.
    std::free(value);
    std::printf("\n");
    return 0;
}

// Hexadecimal digits after an optional "0x" into their big-endian bytes
// (none for zero); false when the text is not whole hexadecimal.
bool kcv_bytes(const char *text, std::vector<uint8_t> *out) {
    // A bare "0x" leaves an empty text here, which the next test refuses.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    // BN_hex2bn also takes a leading sign, which a check value never has.
    if (!*text || text[std::strspn(text, "0123456789abcdefABCDEF")] != '\0') return false;
    BIGNUM *bn = nullptr;
    // BN_hex2bn returns the number of digits it converted, 0 on failure, so comparing it with the
    // text's length shows that nothing was left over. An odd digit count works too: "1A2" becomes
    // the bytes 01 A2.
    int used = BN_hex2bn(&bn, text);
    bool whole = used > 0 && static_cast<size_t>(used) == std::strlen(text);
    if (whole) {
        out->assign(static_cast<size_t>(BN_num_bytes(bn)), 0);
        BN_bn2bin(bn, out->data());
    }
    // BN_free accepts null, so this also covers a conversion that made no number.
    BN_free(bn);
    return whole;
}

int keydiffmap_login_check() {
    static const int kCoTypes[] = {2, 5};
    // The first argument is the number of entries in kCoTypes; the two must change together.
    if (check_cluster_usertype_login(2, kCoTypes) == 0) return 0;
    std::printf(
        "getKeyDiffMap failed: CO user not logged in all HSMs\nPlease login as CO user in all "
        "HSMs to perform this operation\n");
    return -1;
}

// A key of 0 selects the dump that takes no handle. keycmd::u64 gives 0 for an argument that was
// not typed, so leaving the key out has the same effect.
int keydiffmap_on(ServerConn *s, uint32_t user, uint64_t key, const char *dump) {
    return key == 0 ? dump_key_sync_info(s, user, dump)
                    : dump_key_sync_info_for_kh(s, key, user, dump);
}

int keydiffmap_global(ParsedCommand *cmd) {
    uint32_t id = keycmd::u32(cmd, 1);
    // The range is tested before the lookup, so get_server_by_id is not called with an id outside
    // it. An id out of range and one without a server get the same message.
    ServerConn *s = validate_serverID_in_range(id) ? get_server_by_id(id) : nullptr;
    if (!s) {
        std::printf("Server with given Id %d doesn't exist\n", static_cast<int>(id));
        return 0;
    }
    if (!s->connected) {
        print_server_line("Server %d(%s) is disconnected\n", s);
        return 0;
    }
    if (keydiffmap_login_check() != 0) return 0;
    if (keydiffmap_on(s, keycmd::u32(cmd, 2), keycmd::u64(cmd, 3), keycmd::str(cmd, 4)) == 0)
        print_server_line("getKeyDiffMap success on server %d(%s)\n", s);
    return 0;
}

}  // namespace

int findallkeys_end_cmd_func(ParsedCommand *cmd) {
    uint32_t user = keycmd::u32(cmd, 1), with_hash = keycmd::u32(cmd, 4);
    const char *dump = keycmd::str(cmd, 3);
    // A missing argument reads as 0, so the plain listing is the default. Refusing other values
    // before the unlink keeps an existing dump file when the command is turned down.
    if (with_hash > 1) {
        std::printf("findAllKeys failed: Invalid GetKeyHash value\n");
        return 0;
    }
    // Every server appends its listing: an old file's content must go.
    if (dump) unlink(dump);
    // Both functions take the same arguments, so one choice serves the single-server and the
    // global path.
    auto run = with_hash ? findAllKeysWithHashCommand : findAllKeysCommand;
    if (in_server_mode()) {
        if (run(current_server(), user, dump) == 0) std::printf("findAllKeys success\n");
        return 0;
    }
    if (is_connected_servers_cnt_zero()) return 0;
    keycmd::each_server("Server %d(%s) is not connected\n", [&](ServerConn *s) {
        // The visit answers true whatever the status, so a server that fails does not keep later
        // ones from being listed.
        if (run(s, user, dump) == 0) print_server_line("findAllKeys success on server %d(%s)\n", s);
        return true;
    });
    return 0;
}

int getkeyinfo_end_func(ParsedCommand *cmd) {
    uint64_t key = keycmd::u64(cmd, 2);
    const char *dump = keycmd::str(cmd, 3);
    // Opened once, before any server is asked, so that in the global form the reports follow one
    // another in the same file.
    File out = output_to(dump, "w");
    if (!out) {
        std::printf("getKeyInfo failed: Unable to open file %s\n", dump);
        return 0;
    }
    bool unusable = false;
    if (in_server_mode()) {
        if (key_info_on(current_server(), key, out.get(), &unusable) == 0)
            std::printf("getKeyInfo success\n");
        return 0;
    }
    if (is_connected_servers_cnt_zero()) return 0;
    // An unusable key is reported once: no later server is asked.
    keycmd::each_server("Server %d(%s) is not connected\n", [&](ServerConn *s) {
        if (key_info_on(s, key, out.get(), &unusable) == 0)
            print_server_line("getKeyInfo success on server %d(%s)\n", s);
        return !unusable;
    });
    return 0;
}

int getattribute_cmd_end_func(ParsedCommand *cmd) {
    uint64_t key = keycmd::u64(cmd, 1);
    uint32_t attr = keycmd::u32(cmd, 2);
    const char *path = keycmd::str(cmd, 3);
    File out = output_to(path, "w+");
    if (!out) {
        std::printf("getAttribute: Failed to open file '%s':%s\n", path, std::strerror(errno));
        return 0;
    }
    // Each server run overwrites this, so the closing message depends on the last connected one.
    // It stays -1, and the message is left out, when none was connected.
    int last = -1;  // none run yet
    if (in_server_mode()) {
        ServerConn *s = current_server();
        // In the global form each_server makes this test; the single server has to be tested here.
        if (!s->connected) {
            print_server_line("Server %d(%s) is disconnected\n", s);
            return 0;
        }
        last = dump_attribute_of(s, key, attr, out.get(), false);
    } else {
        if (is_connected_servers_cnt_zero()) return 0;
        keycmd::each_server("getAttribute: Server %d(%s) is not connected\n", [&](ServerConn *s) {
            last = dump_attribute_of(s, key, attr, out.get(), true);
            return true;
        });
    }
    // Without a path the value has already gone to standard output, so the closing lines are for a
    // file only.
    if (last != 0 || !path) return 0;
    std::printf("getAttribute success\noutput has been dumped into '%s'\n", path);
    return 0;
}

int listattributes_cmd_end_func(ParsedCommand *) {
    std::printf("\nFollowing are the possible attribute values for getAttributes:");
    Zym2ListAttributes();
    return 0;
}

// Moves the key as one masked object, and touches the target only after the extraction succeeded.
// Each failure prints its own line, so synckey_cmd_end_func adds only the success text.
int key_sync_by_node(ServerConn *source, ServerConn *target, uint64_t key) {
    if (!source || !target) {
        std::printf("syncKey failed: invalid inputs\n");
        return -1;
    }
    // With nothrow a failed allocation gives null instead of an exception, which the -3 branch
    // relies on.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kSyncBufferSize]);
    if (!buf) {
        std::printf("syncKey failed: memory allocation failure\n");
        return -3;
    }
    // Goes in as the buffer's capacity; the insert then uses it as the object's length.
    uint32_t len = kSyncBufferSize;
    int rc = extractMaskedKeyObjectWithUserInfo(source, key, buf.get(), &len);
    if (rc != 0) {
        std::printf("syncKey failed: unable to extract Key Object\n");
        return rc;
    }
    // The insert takes the handle by pointer, so it works on a local copy and the caller does not
    // see what it leaves there.
    uint64_t handle = key;
    rc = insertMaskedKeyObjectWithUserInfo(target, &handle, buf.get(), len);
    if (rc != 0) std::printf("syncKey failed: unable to insert Key Object\n");
    return rc;
}

int synckey_cmd_end_func(ParsedCommand *cmd) {
    uint64_t key = keycmd::u64(cmd, 2);
    uint32_t target = keycmd::u32(cmd, 5);
    if (!validate_serverID_in_range(target)) {
        std::printf("Invalid server id: server id should be in between 0 and 31.\n");
        return 0;
    }
    // An id within the range may still have no server, hence a second test with its own message.
    ServerConn *t = get_server_by_id(target);
    if (!t) {
        std::printf("syncKey failed: no server/node with the given id %d\n",
                    static_cast<int>(target));
        return 0;
    }
    if (key_sync_by_node(current_server(), t, key) == 0) std::printf("syncKey success\n");
    return 0;
}

// One word, two forms: the server form asks the current server, the global
// form the server its first argument names.
int getkeydiffmap_end_func(ParsedCommand *cmd) {
    // The global form has the server id at index 1, so user, key and dump path sit at 2, 3 and 4
    // there, against 1, 2 and 3 here.
    if (!in_server_mode()) return keydiffmap_global(cmd);
    if (keydiffmap_login_check() != 0) return 0;
    if (keydiffmap_on(current_server(), keycmd::u32(cmd, 1), keycmd::u64(cmd, 2),
                      keycmd::str(cmd, 3)) == 0)
        std::printf("getKeyDiffMap success\n");
    return 0;
}

int modifykeyowner_func(ParsedCommand *cmd) {
    // Asked before the arguments are read, so a refusal ends the command with nothing sent.
    if (!confirm_caution(warning)) return 0;
    uint64_t key = keycmd::u64(cmd, 1);
    uint32_t owner = keycmd::u32(cmd, 2);
    const char *text = keycmd::str(cmd, 3);
    std::vector<uint8_t> kcv;
    // A typo must not become an empty check value.
    if (!text || !kcv_bytes(text, &kcv)) {
        std::printf("modifyKeyOwner failed: KCV should be hexadecimal\n");
        return 0;
    }
    if (modifyKeyOwnerCommand(current_server(), key, static_cast<uint16_t>(owner), kcv.data(),
                              static_cast<uint32_t>(kcv.size())) == 0)
        std::printf("modifyKeyOwner success\n");
    return 0;
}

}  // namespace amberw

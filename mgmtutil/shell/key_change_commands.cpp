// Key commands that change a key or the partition: an attribute, the users
// a key is shared with (both inside one smart-card batch, every server
// reported without Retry/Ignore/Abort), and the fixed key of the partition
// (the all-nodes driver).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "key_commands.h"
#include "key_ops.h"
#include "ops_common.h"
#include "scard_link.h"
#include "server_table.h"

namespace amberw {

namespace {

// Carries out key changes on one server or on all connected ones. A handler checks its words,
// packs them into an argument struct and passes that with a matching step function: attribute and
// sharing changes go to run_key_change, the fixed key goes to run_on_all_nodes or straight to the
// current server. The step functions cast the untyped argument back to their own struct. The
// structs live on the handler's stack, so the runs must finish before it returns.
constexpr int kConnectionLost = -2;
// Sizes the users array and also ends the parsing loop, which keeps the writes within the array.
constexpr size_t kMaxShareIds = 8;
// help_cmd_api copies up to 2048 bytes, terminator included, so this must not be smaller.
constexpr size_t kUsageBuf = 2048;

// One change of a key on one server; the operation's result.
struct KeyChange {
    const char *name;
    int (*run)(ServerConn *s, const void *arg);
    // Must point to the struct that run casts it to; nothing checks the match.
    const void *arg;
};

void report_single(const KeyChange &c, int rc) {
    if (rc == 0)
        std::printf("%s success\n", c.name);
    else if (rc == kConnectionLost)
        std::printf("%s status unknown\n", c.name);
    else
        std::printf("%s failed: %s\n", c.name, result_to_string(rc));
}

// A lost connection leaves the outcome open, so it is reported as unknown rather than as failed.
void report_on(const KeyChange &c, const ServerConn *s, int rc) {
    if (rc == 0)
        std::printf("%s success on server %d(%s)\n", c.name, s->id, server_host(s));
    else if (rc == kConnectionLost)
        std::printf("%s status unknown for %d(%s): connection terminated for server\n", c.name,
                    s->id, server_host(s));
    else
        std::printf("%s failed for %d(%s): %s\n", c.name, s->id, server_host(s),
                    result_to_string(rc));
}

// The change on the current server, or on every connected one, inside one
// smart-card batch.
void run_key_change(const KeyChange &c) {
    // Starts the batch; each way out of this function has to call scard_end_commands.
    scard_first_command();
    if (in_server_mode()) {
        ServerConn *s = current_server();
        if (!s->connected) {
            std::printf("Server %d(%s) is disconnected\n", s->id, server_host(s));
            scard_end_commands();
            return;
        }
        scard_end_commands();  // the single operation closes the batch
        report_single(c, c.run(s, c.arg));
        return;
    }
    // With no connected server nothing is run, but the batch is still closed below.
    if (!is_connected_servers_cnt_zero()) {
        keycmd::each_server("Server %d(%s) is not connected\n", [&c](ServerConn *s) {
            report_on(c, s, c.run(s, c.arg));
            // True whatever the result, so a failure on this server is reported but not passed on
            // to each_server.
            return true;
        });
    }
    scard_end_commands();
    scard_shutdown();
}

struct AttributeChange {
    uint64_t key;
    uint32_t attr;
    // Borrowed: setattribute_cmd_end_func frees the buffer once the change has run on the servers.
    const uint8_t *value;
    uint32_t len;
};

int set_attribute_on(ServerConn *s, const void *arg) {
    auto *a = static_cast<const AttributeChange *>(arg);
    return setAttributeCommand(s, a->key, a->attr, a->value, a->len);
}

struct ShareChange {
    uint64_t key;
    uint8_t share;
    uint16_t users[kMaxShareIds];
    uint8_t count;
};

int share_key_on(ServerConn *s, const void *arg) {
    auto *a = static_cast<const ShareChange *>(arg);
    return shareKeyCommand(s, a->key, a->share, a->users, a->count);
}

// The first eight comma-separated ids, each whole decimal within 16 bits;
// false (after the message) on a piece that is not.
bool read_share_ids(const char *list, ShareChange *out) {
    // Walks the list from comma to comma: "12,7" gives 12 from position 0 and 7 from position 3,
    // and count ends at 2. An empty list is refused, and so is "12,", because start may equal the
    // size and then yields an empty piece.
    std::string rest = list;
    out->count = 0;
    for (size_t start = 0; out->count < kMaxShareIds && start <= rest.size();) {
        size_t comma = rest.find(',', start);
        // Without a further comma, npos as the length takes the rest of the list.
        std::string piece = rest.substr(start, comma == std::string::npos ? comma : comma - start);
        char *end = nullptr;
        long id = piece.empty() ? -1 : std::strtol(piece.c_str(), &end, 10);
        // The empty test comes first because end is still null for an empty piece. The digit test
        // refuses " 7" and "+7", which strtol would accept; 65535 passes and 65536 does not.
        if (piece.empty() || *end || id < 0 || id > 0xffff ||
            piece.find_first_not_of("0123456789") != std::string::npos) {
            std::printf("shareKey failed: Invalid user id '%s'\n", piece.c_str());
            return false;
        }
        out->users[out->count++] = static_cast<uint16_t>(id);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

struct FixedKey {
    const char *file;
    uint8_t primary;
    int encrypted;
    const char *signature;
};

// Adapts store_fixed_key to the step shape of run_on_all_nodes.
int store_fixed_key_step(ServerConn *s, void *arg) {
    auto *a = static_cast<const FixedKey *>(arg);
    return store_fixed_key(s, a->file, a->primary, a->encrypted, a->signature);
}

void storefixedkey_usage() {
    // Zeroed because help_cmd_api leaves the buffer alone when the help is not available; the
    // usage then prints empty.
    char text[kUsageBuf] = {};
    help_cmd_api("storeFixedKey", text);
    std::printf("\n%s failed: Invalid params\n", "storeFixedKey");
    std::printf("Command Usage:\n%s\n", text);
}

}  // namespace

int setattribute_cmd_end_func(ParsedCommand *cmd) {
    AttributeChange a{keycmd::u64(cmd, 1), keycmd::u32(cmd, 2), nullptr, 0};
    const char *text = keycmd::str(cmd, 3);
    if (!confirm_caution(warning)) return 0;
    uint8_t *value = nullptr;
    // A missing word is passed as an empty text, so getAttributeValue never gets a null string.
    if (int rc = getAttributeValue(a.attr, text ? text : "", &value, &a.len); rc != 0) {
        std::printf("setAttribute failed: %s\n", result_to_string(rc));
        return 0;
    }
    a.value = value;
    run_key_change({"setAttribute", set_attribute_on, &a});
    // Only after run_key_change has returned, since every server's call reads the same buffer
    // through a.value.
    std::free(value);
    return 0;
}

int sharekey_cmd_end_func(ParsedCommand *cmd) {
    ShareChange a{};
    a.key = keycmd::u64(cmd, 1);
    const char *list = keycmd::str(cmd, 2), *flag = keycmd::str(cmd, 3);
    // The ids and the flag are checked before the question, so the user confirms only a
    // well-formed request.
    if (!read_share_ids(list ? list : "", &a)) return 0;
    if (!flag || std::strlen(flag) != 1 || (flag[0] != '0' && flag[0] != '1')) {
        std::printf("shareKey failed: Share/Unshare value should be boolean 1/0\n");
        return 0;
    }
    a.share = static_cast<uint8_t>(flag[0] - '0');
    if (!confirm_caution(warning)) return 0;
    run_key_change({"shareKey", share_key_on, &a});
    return 0;
}

// args stays on this stack frame while the driver runs; the driver's result goes back to the
// caller.
int store_fixed_key_on_all_nodes(const char *file, uint8_t primary, int encrypted,
                                 const char *signature) {
    FixedKey args{file, primary, encrypted, signature};
    AllNodesOp op{store_fixed_key_step,
                  &args,
                  "storeFixedKey success on server %d(%s)\n",
                  "storeFixedKey failed on server %d(%s)\n",
                  nullptr,
                  RetryForm::Unchecked,
                  false};
    return run_on_all_nodes(op, nullptr);
}

// Words after the file: [primary [encrypted <signature>]] or
// [encrypted <signature>].
int storefixedkey_end_cmd_func(ParsedCommand *cmd) {
    const char *file = keycmd::str(cmd, 1), *w2 = keycmd::str(cmd, 2), *w3 = keycmd::str(cmd, 3),
               *w4 = keycmd::str(cmd, 4);
    if (!file) {
        storefixedkey_usage();
        return 0;
    }
    uint8_t primary = 0;
    int encrypted = 0;
    const char *signature = nullptr;
    // In this form the signature is the fourth word: "primary encrypted sig" gives primary 1,
    // encrypted 1 and w4 as the signature, while "primary" alone leaves the key unencrypted.
    if (w2 && std::strcmp(w2, "primary") == 0) {
        primary = 1;
        if (w3 && std::strcmp(w3, "encrypted") != 0) {
            storefixedkey_usage();
            return 0;
        }
        encrypted = w3 ? 1 : 0;
        signature = w4;
    } else if (w2 && std::strcmp(w2, "encrypted") == 0) {
        // Here the signature is one word earlier, in w3, so a fourth word has no meaning and is
        // refused.
        encrypted = 1;
        signature = w3;
        if (w4) {
            std::printf("%s Invalid Command\n", w4);
            return 0;
        }
    } else if (w2) {
        storefixedkey_usage();
        return 0;
    }
    // Both forms meet here: an encrypted key without its signature file stops before a server is
    // contacted.
    if (encrypted && !signature) {
        std::printf("storeFixedKey failed: Partition owner signature file is missing\n");
        return 0;
    }
    // The signature argument must match fully as a file; otherwise the usage is shown and nothing
    // is stored.
    if (signature && verify_file(signature, nullptr, nullptr, nullptr) != kMatchFull) {
        storefixedkey_usage();
        return 0;
    }
    if (!in_server_mode()) {
        store_fixed_key_on_all_nodes(file, primary, encrypted, signature);
        return 0;
    }
    ServerConn *s = current_server();
    // Only success is announced here; a failure adds no line of its own.
    if (store_fixed_key(s, file, primary, encrypted, signature) == 0)
        std::printf("storeFixedKey success on %d(%s)\n", s->id, server_host(s));
    return 0;
}

}  // namespace amberw

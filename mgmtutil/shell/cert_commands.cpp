// Certificate commands: getCert, getCertReq, storeCert, removeCert and
// rotateCert. Numbers typed as text are taken only when they convert
// whole; every argument and file is checked before anything is sent.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "hsm_ops.h"
#include "quorum_files.h"
#include "zym2_helpers.h"

namespace amberw {

namespace {

// 8 appears twice under different names because the uses differ: kPartitionCert is a certificate
// type in storeCert, kPartitionSubject the subject passed by getCertReq.
constexpr uint32_t kCertBufLen = 8600, kCertReqLen = 4096, kRotateFileMax = 4096;
constexpr uint32_t kPartitionTa = 128, kPartitionCert = 8, kPartitionSubject = 8;
constexpr uint32_t kOwnerSubject = 4, kCrossSigned = 20;

// Decimal text that converts whole to a u32.
bool read_decimal(const char *text, uint32_t *out) {
    // strtoul would skip spaces and accept a sign, turning "-1" into a huge number, so the first
    // character must be a digit. This refuses empty text as well.
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // "12x" fails because conversion stops at the x. The last test matters where unsigned long is
    // 64 bits: 4294967295 passes and 4294967296 does not.
    if (errno != 0 || *end != '\0' || v > 0xffffffffUL) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// An optional decimal argument; 0 when absent.
bool read_optional(const ParsedCommand *cmd, int index, uint32_t *out, const char *failure) {
    *out = 0;
    // The text is looked at only when the argument is set. An explicit 0 ends up the same as an
    // absent argument, and callers treat both as not given.
    if (!cmd->is_set[index] || read_decimal(cmd->string_values[index], out)) return true;
    std::printf("%s\n", failure);
    return false;
}

// The powers of two from 1 to 64 are the types that take no slot number; 128 is handled apart
// because it requires one.
bool is_single_slot_type(uint32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 32:
        case 64:
            return true;
        default:
            return false;
    }
}

// `cert` points to a buffer owned by the handler, which must outlive every run, including the
// driver's retries. It is null until the file has been loaded.
struct StoreArgs {
    uint32_t type, slot, version;
    const ByteList *cert;
    int single;
};

// Matches the driver's callback shape. The void pointer must be a StoreArgs, as nothing checks the
// cast.
int store_on_node(ServerConn *s, void *arg) {
    auto *a = static_cast<StoreArgs *>(arg);
    return storeCertCommand(s, a->type, a->cert->data(), static_cast<uint32_t>(a->cert->size()),
                            a->slot, a->version, a->single);
}

struct RemoveArgs {
    uint32_t type, slot;
    int single;
};

int remove_on_node(ServerConn *s, void *arg) {
    auto *a = static_cast<RemoveArgs *>(arg);
    return removeCertCommand(s, a->type, a->slot, a->single);
}

struct RotateArgs {
    const RotateFiles *files;
    uint32_t mechanism;
    int single;
};

// The same loaded files are sent to each server, so a retry does not read them from disk again.
int rotate_on_node(ServerConn *s, void *arg) {
    auto *a = static_cast<RotateArgs *>(arg);
    const RotateFiles &f = *a->files;
    return rotateCert_on_node(s, a->single, kOwnerSubject, f.owner_cert.data(),
                              static_cast<uint32_t>(f.owner_cert.size()), f.partition_cert.data(),
                              static_cast<uint32_t>(f.partition_cert.size()), f.signature.data(),
                              static_cast<uint32_t>(f.signature.size()), a->mechanism);
}

// Runs the operation on the current server with its own report lines, or
// on every node with the driver's header and the per-server lines.
void run_cert_op(int (*run)(ServerConn *, void *), void *arg, int *single, const char *header) {
    // `single` must point into the struct behind `arg`: the callbacks read the flag from there, so
    // it is set before the operation starts. The operation's result is dropped, and handlers learn
    // nothing of a failure.
    if (ServerConn *s = current_server()) {
        *single = 1;
        run(s, arg);
        return;
    }
    *single = 0;
    // The null lines make the driver print no success or failure line of its own and use its
    // standard text for a disconnected server. The header needs one %d, for the server count.
    AllNodesOp op{run, arg, nullptr, nullptr, nullptr, RetryForm::A, false};
    run_on_all_nodes(op, header);
}

// One of rotateCert's files: 1..kRotateFileMax bytes.
struct RotateFileTexts {
    const char *length, *allocation, *reading;
};
// The rows follow the order of paths and buffers in load_rotate_files, which pairs them by index.
// The length text takes an int, the reading text a path, and the allocation text nothing.
const RotateFileTexts kRotateTexts[] = {
    {"\n\tError: Invalid POTAC certificate length %d\n",
     "\n\tError: Failed to allocate memory for POTAC cert\n",
     "\n\tError: Failed to read POTAC cert file %s\n"},
    {"\n\tError: Invalid POAC certificate length %d\n",
     "\n\tError: Failed to allocate memory for POAC cert\n",
     "\n\tError: Failed to read POAC cert file %s\n"},
    {"\n\tError: Invalid signature length %d\n",
     "\n\tError: Failed to allocate memory for signature\n",
     "\n\tError: Failed to read signatue file %s\n"},
};

int load_rotate_file(const char *path, const RotateFileTexts &texts, ByteList *out) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        std::printf(texts.reading, path);
        return -1;
    }
    // The size is judged before a buffer is made: 4096 bytes pass and 4097 are refused.
    if (st.st_size > static_cast<off_t>(kRotateFileMax)) {
        std::printf(texts.length, static_cast<int>(st.st_size));
        return -1;
    }
    if (st.st_size == 0) {
        std::printf("%s", texts.allocation);
        return -1;
    }
    out->assign(static_cast<size_t>(st.st_size), 0);
    uint32_t got = 0;
    if (read_file(path, out->data(), static_cast<uint32_t>(out->size()), &got) != 0 || got == 0) {
        std::printf(texts.reading, path);
        return -1;
    }
    // The size from stat may no longer hold by the time of the read, so the buffer is cut to the
    // bytes actually read.
    out->resize(got);
    return 0;
}

}  // namespace

// Starts from a full-size buffer and shrinks it to the bytes read, so size() is the certificate's
// length. After a failure the list is empty.
int load_store_cert(const char *path, ByteList *out) {
    out->assign(kCertBufLen, 0);
    uint32_t got = 0;
    if (read_file(path, out->data(), kCertBufLen, &got) != 0) {
        std::printf("Failed to read cert file %s\n", path);
        out->clear();
        return -1;
    }
    out->resize(got);
    return 0;
}

int load_rotate_files(const char *owner, const char *partition, const char *signature,
                      RotateFiles *out) {
    const char *paths[] = {owner, partition, signature};
    ByteList *bufs[] = {&out->owner_cert, &out->partition_cert, &out->signature};
    // Stops at the first bad file, so one message is printed; buffers loaded before it keep their
    // contents, and the caller must go by the result.
    for (int i = 0; i < 3; ++i)
        if (load_rotate_file(paths[i], kRotateTexts[i], bufs[i]) != 0) return -1;
    return 0;
}

int getcert_end_cmd_func(ParsedCommand *cmd) {
    ServerConn *s = current_server();
    const char *file = cmd->string_values[1];
    uint32_t type = 0, slot = 0, version = 0;
    if (!read_decimal(cmd->string_values[2], &type)) {
        std::printf("getCert failed: invalid certificate type\n");
        return 0;
    }
    if (!read_optional(cmd, 3, &slot, "getCert failed: failed to read slot number.")) return 0;
    // The slot must fit the type: type 8 with slot 2 is refused, so is type 128 without a slot,
    // and a type such as 3 is refused outright.
    if (is_single_slot_type(type)) {
        if (slot != 0) {
            std::printf("getCert: SlotNumber is valid for PARTITION_TA Certificate only.\n");
            return 0;
        }
    } else if (type == kPartitionTa) {
        if (slot == 0) {
            std::printf("getCert: SlotNumber is mandatory to PARTITION_TA Certificate.\n");
            return 0;
        }
    } else {
        std::printf("getCert failed: invalid certificate type\n");
        return 0;
    }
    ByteList cert(kCertBufLen);
    // `len` goes in as the room in the buffer and is used afterwards as the number of bytes to
    // write to the file.
    uint32_t len = kCertBufLen;
    // The version is asked for only with type 128; the other types pass null, and no version line
    // is printed for them.
    if (getCertCommand(s, type, cert.data(), &len, slot,
                       type == kPartitionTa ? &version : nullptr) != 0)
        return 0;
    if (write_file(file, cert.data(), len) != 0) {
        std::printf("getCert failed: unable to write cert into '%s'\n", file);
        return 0;
    }
    if (type == kPartitionTa) std::printf("\tVersion of certificate: %u\n", version);
    std::printf("getCert success\n");
    return 0;
}

int getcertreq_end_cmd_func(ParsedCommand *cmd) {
    const char *file = cmd->string_values[1];
    ByteList req(kCertReqLen);
    uint32_t len = kCertReqLen;
    // On failure the handler leaves without a line of its own and the output file is not written.
    if (getCertReqCommand(current_server(), kPartitionSubject, req.data(), &len) != 0) return 0;
    if (write_file(file, req.data(), len) != 0)
        std::printf("getCertReq failed: unable to write cert into '%s'\n", file);
    else
        std::printf("getCertReq success\n");
    return 0;
}

int storecert_end_cmd_func(ParsedCommand *cmd) {
    // No current server means global mode, where the certificate goes to all nodes.
    const bool global = current_server() == nullptr;
    StoreArgs a{0, 0, 0, nullptr, 0};
    if (!read_decimal(cmd->string_values[2], &a.type)) {
        std::printf("storeCert: failed to read cert type.\n");
        return 0;
    }
    // The || stops at the first unreadable number, so only one message appears.
    if (!read_optional(cmd, 3, &a.slot, "storeCert: failed to read slot number.") ||
        !read_optional(cmd, 4, &a.version, "storeCert: failed to read version number."))
        return 0;
    // The numbers are read first, so unreadable input never raises the question. The caution is
    // asked for any type in global mode, but on a single server only for type 128.
    if ((global || a.type == kPartitionTa) && !confirm_caution(warning)) return 0;
    if (a.type == kPartitionTa) {
        if (a.slot == 0 || a.version == 0) {
            std::printf(
                "storeCert: SlotNumber and VersionNumber are mandatory to PARTITION_TA "
                "Certificate.\n");
            return 0;
        }
    } else if (a.slot != 0 || a.version != 0) {
        std::printf(
            "storeCert: SlotNumber and VersionNumber are valid for PARTITION_TA Certificate "
            "only.\n");
        return 0;
    } else if (a.type == kPartitionCert && global) {
        std::printf(
            "storeCert: partition certificate signed by the partition owner is not allowed in "
            "global mode.\n");
        return 0;
    }
    ByteList cert;
    // The file is read once, after all argument checks, and shared by every node.
    if (load_store_cert(cmd->string_values[1], &cert) != 0) return 0;
    a.cert = &cert;
    run_cert_op(store_on_node, &a, &a.single, "storeCert on %d nodes\n");
    return 0;
}

int removecert_end_cmd_func(ParsedCommand *cmd) {
    // The question comes before the arguments are parsed, so declining ends the command without
    // any message about them.
    if (!confirm_caution(remove_cert_warning)) return 0;
    RemoveArgs a{0, 0, 0};
    if (!read_decimal(cmd->string_values[1], &a.type)) {
        std::printf("removeCert: failed to read cert type.\n");
        return 0;
    }
    // The slot has no default here, unlike in getCert and storeCert, so it must always be typed.
    if (!read_decimal(cmd->string_values[2], &a.slot)) {
        std::printf("removeCert: failed to read slot number.\n");
        return 0;
    }
    run_cert_op(remove_on_node, &a, &a.single, "removeCert on %d nodes\n");
    return 0;
}

int rotateCert_end_cmd_func(ParsedCommand *cmd) {
    uint32_t subject = 0, index = 0;
    if (!read_decimal(cmd->string_values[1], &subject) || subject != kOwnerSubject) {
        std::printf("\n\tError: Invalid certificate owner\n");
        return 0;
    }
    // The accepted numbers are 1, 2, 3, 6, 7, 8 and 20. They are menu numbers, not the mechanism
    // itself: get_sign_mechanism translates them before sending.
    if (!read_decimal(cmd->string_values[5], &index) ||
        !((index >= 1 && index <= 8 && index != 4 && index != 5) || index == kCrossSigned)) {
        std::printf("\n\tError: Invalid signature Mechanism\n");
        return 0;
    }
    // Lives in this frame while RotateArgs holds only a pointer to it, which works because
    // run_cert_op returns after the last node is done.
    RotateFiles files;
    if (load_rotate_files(cmd->string_values[2], cmd->string_values[3], cmd->string_values[4],
                          &files) != 0)
        return 0;
    RotateArgs a{&files, static_cast<uint32_t>(get_sign_mechanism(index)), 0};
    run_cert_op(rotate_on_node, &a, &a.single, "rotateCert on %d nodes\n");
    return 0;
}

}  // namespace amberw

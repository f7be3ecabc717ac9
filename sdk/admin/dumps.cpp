// Dumps and logs of the HSM: the debug dump fetched piece by piece (class
// 8, opcode 0 without input) into a file, core files (7) and their removal
// (8), the core-flag calls of a device-control interface this system does
// not have, the error logs (309) and the daemon's health record. Every
// length the HSM reports is checked against the buffer and what arrived
// before anything is written from it. Stateless; files are the caller's.
#include <cstdio>
#include <cstring>

#include "admin_internal.h"
#include "byte_order.h"
#include "zym2_hsm_admin.h"

using namespace zym2;

namespace {

constexpr uint16_t kClassDump = 8;
constexpr uint16_t kOpDumpFetch = 0;
constexpr uint16_t kOpCoreDump = 7;
constexpr uint16_t kOpDeleteCore = 8;
constexpr uint16_t kOpErrorLogs = 309;
// The 20 bytes before the core data plus 8192 bytes of data; the three constants have to change
// together.
constexpr uint32_t kCoreOutput = 8212;
constexpr uint32_t kCoreData = 8192;
constexpr uint32_t kCoreDataAt = 20;
constexpr uint32_t kCoreFlagCall = 0xC008C00A;

// The name appears in messages alone; the file written goes to the caller's path. A null result
// means an unknown selector, which print_core_absent shows as "None".
const char *core_file_name(uint32_t selector) {
    switch (selector) {
        case ZYM2_CORE_PASSTHROUGH:
            return "/opt/logs/core_passthrough";
        case ZYM2_CORE_MGMT_DAEMON:
            return "/opt/logs/core_mgmt_daemon";
        default:
            return nullptr;
    }
}

// The core-dump output: its sizes preset in host order, as the HSM reads
// them back.
void preset_core_output(uint8_t *out) {
    std::memset(out, 0, kCoreOutput);
    // These land at offsets 8, 12 and 16: the whole output's size, the data's size and a length of
    // 0. Offset 16 is also where Zym2GetCoreDump reads the length of the answer.
    const uint32_t words[3] = {kCoreOutput, kCoreData, 0};
    std::memcpy(out + 8, words, sizeof words);
}

uint32_t core_flag_call(uint32_t op, uint32_t flag) {
    // No transport of this system serves the device-control call: the
    // record is handed over and the flag reads 0.
    uint32_t rec[2] = {op, flag};
    kxm_amberward_cli_send_daemon(rec, kCoreFlagCall, 0, nullptr, nullptr);
    return 0;
}

// Opens the file anew, dropping earlier content. A path that can't be opened gives
// ZYM2_ERR_INVALID_INPUT; a short write or a failed close gives ZYM2_ERR_WRITE_FILE.
StatusCode write_core_file(const char *path, const uint8_t *data, uint32_t len) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return ZYM2_ERR_INVALID_INPUT;
    size_t written = std::fwrite(data, 1, len, f);
    std::fwrite(data, 1, len, stdout);  // echoed as it is stored
    // The close stands first in the condition so that it runs after a short write too. Its result
    // counts because buffered data may reach the disk only then.
    bool ok = std::fclose(f) == 0 && written == len;
    std::printf("\nDump file is stored at: %s\n\n", path);
    return ok ? ZYM2_SUCCESS : ZYM2_ERR_WRITE_FILE;
}

// Index 0 of a known selector is the plain file; other indexes are its backups, so index 2 of the
// management daemon prints /opt/logs/core_mgmt_daemon.2.bak.
void print_core_absent(uint32_t selector, uint32_t index) {
    const char *name = core_file_name(selector);
    if (name && index == 0)
        std::printf("\nCore dump file %s is not present in ZT4K\n", name);
    else
        std::printf("\nCore dump file %s.%d.%s is not present in ZT4K\n", name ? name : "None",
                    static_cast<int>(index), "bak");
}

}  // namespace

// `len` goes in as the buffer's size and comes back as the bytes that arrived; it keeps its value
// on failure. Success with 0 bytes marks the end of the dump for Zym2DumpIt.
extern "C" StatusCode Zym2DumpItFetch(uint32_t handle, uint8_t *buf, uint32_t *len) {
    if (!buf || !len) return ZYM2_HSM_INVALID_PARAMS;
    Request req(kOpDumpFetch, handle, kClassDump);
    StatusCode rc = req.out(buf, *len).no_reply_word().send();
    if (rc == ZYM2_SUCCESS) *len = req.delivered(0);
    return rc;
}

// The file is opened before the HSM is asked, so an existing one is emptied even if the first
// fetch fails. Pieces already written stay in it after an error.
extern "C" StatusCode Zym2DumpIt(uint32_t handle, const char *path) {
    FILE *f = path ? std::fopen(path, "wb") : nullptr;
    if (!f) return ZYM2_ERR_OPEN_FILE;
    uint8_t piece[ZYM2_DUMP_PIECE];
    StatusCode rc;
    for (;;) {
        // Reset on each pass because the fetch overwrites it. Otherwise a piece of 100 bytes would
        // limit the following ones to 100.
        uint32_t len = sizeof piece;
        rc = Zym2DumpItFetch(handle, piece, &len);
        if (rc != ZYM2_SUCCESS || len == 0) break;
        if (std::fwrite(piece, 1, len, f) != len) {
            rc = ZYM2_ERR_WRITE_FILE;
            break;
        }
    }
    // A close failure is reported only when nothing failed before it, so the first error is the
    // one returned.
    if (std::fclose(f) != 0 && rc == ZYM2_SUCCESS) rc = ZYM2_ERR_WRITE_FILE;
    return rc;
}

extern "C" StatusCode Zym2GetCoreFlag(uint32_t) {
    return core_flag_call(0, 0);
}

extern "C" StatusCode Zym2ResetCoreFlag(uint32_t, uint32_t value) {
    core_flag_call(1, value);
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2GetCoreDump(uint32_t handle, const char *path, uint32_t selector,
                                      uint32_t index, uint32_t flags) {
    // The flag reads 0 here, so bit 0 of `flags` decides: without it index 0 is refused, while
    // index 1 and above go on to the HSM.
    if (!(flags & 1) && Zym2GetCoreFlag(0) == 0 && index == 0) return ZYM2_HSM_INVALID_PARAMS;
    if (!path) return ZYM2_HSM_INVALID_PARAMS;
    uint8_t body[28], out[kCoreOutput];
    Body b(body);
    put_host32(body + 12, handle & kHandleMask);
    b.u32(20, selector).u32(24, index);
    preset_core_output(out);
    Request req(kOpCoreDump, handle);
    req.in(b).out(out, kCoreOutput);
    // The offset at which the core data starts within the output buffer.
    req.record().out_aux[0] = kCoreDataAt;
    StatusCode rc = req.send();
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t len = get_be32(out + 16);
    // The test keeps the unsigned subtraction from wrapping: 16 bytes arrived give 0 data bytes,
    // and a full 8212 give 8192.
    uint64_t arrived = req.delivered(0) > kCoreDataAt ? req.delivered(0) - kCoreDataAt : 0;
    if (!reported_fits("core dump length", len, kCoreData, arrived)) return ZYM2_ERR_INVALID_MEMCPY;
    // A missing core file is a success with a message; `path` is not opened, so an older file
    // there survives.
    if (len == 0) {
        print_core_absent(selector, index);
        return ZYM2_SUCCESS;
    }
    return write_core_file(path, out + kCoreDataAt, len);
}

extern "C" StatusCode Zym2DeleteCoreDump(uint32_t handle, uint32_t selector, uint32_t flags) {
    // There is no exception for an index here, so without bit 0 of `flags` the call ends before
    // anything is sent.
    if (!(flags & 1) && Zym2GetCoreFlag(0) == 0) return ZYM2_HSM_INVALID_PARAMS;
    uint8_t out[kCoreOutput];
    preset_core_output(out);
    Request req(kOpDeleteCore, handle);
    // The selector travels in the request's 16-bit parameter, as this request has no input body.
    // The output is not read afterwards.
    req.out(out, kCoreOutput).param2(static_cast<uint16_t>(selector));
    req.record().out_aux[0] = kCoreDataAt;
    return req.send();
}

extern "C" StatusCode Zym2GetHSMErrorLogs(ErrorLogArgs *a) {
    // len is both input and output: it must equal ZYM2_ERROR_LOG_SIZE on entry and holds the
    // reported length on return. A caller reusing the record has to set it again before the next
    // call.
    if (!a || !a->buf || a->len != ZYM2_ERROR_LOG_SIZE) {
        std::printf("\nInvalid Input Data");
        return ZYM2_HSM_INVALID_PARAMS;
    }
    uint8_t body[20], reply[kReplyLen] = {}, returned[4] = {};
    Body b(body);
    put_host32(body + 12, a->handle & kHandleMask);
    Request req(kOpErrorLogs, a->handle);
    StatusCode rc = req.in(b)
                        .out(reply, sizeof reply)
                        .out(returned, sizeof returned)
                        .out(a->buf, ZYM2_ERROR_LOG_SIZE)
                        .send();
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t len;
    std::memcpy(&len, returned, sizeof len);  // as the HSM sent it
    // Output 2 is the log buffer, after the reply and the 4-byte length.
    if (!reported_fits("error log length", len, ZYM2_ERROR_LOG_SIZE, req.delivered(2)))
        return ZYM2_ERR_INVALID_MEMCPY;
    a->len = len;
    if (len == 0) std::printf("Boot Logs not available in ZT4K");
    return ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2HealthDump(uint32_t, uint8_t out[72]) {
    if (!out) return ZYM2_ERR_INVALID_INPUT;
    // The daemon fills a local record, so the caller's 72 bytes change only on success.
    uint8_t record[72] = {};
    StatusCode rc = kxm_amberward_cli_send_daemon(record, CALL_HEALTH_DUMP, 0, nullptr, nullptr);
    if (rc == ZYM2_SUCCESS) std::memcpy(out, record, sizeof record);
    return rc;
}

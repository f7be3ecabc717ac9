// The key-backup-key slots, the EC pre-generated key cache and the Secure
// Machine application of one server.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client_helpers.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "sm_diag.h"
#include "zym2_attributes.h"
#include "zym2_backup.h"
#include "zym2_helpers.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Prints and changes the backup-key slots, reads and writes the key cache settings, and drives the
// Secure Machine application. Each operation selects its server, calls the SDK or a helper and
// turns the result into one printed verdict. Both cache readers share read_cache, whose two flags
// tell them at which stage it failed. Buffers are allocated per call and released on return, so no
// state is kept between operations.
constexpr uint16_t kKbkSelector = 3;
constexpr size_t kPrimaryAt = 2, kCurrentAt = 5, kKcvAt = 646, kKcvLen = 32, kSlots = 10,
                 kDiagLogLen = 8192, kAnswerDataMax = 0xFFFF;
constexpr uint8_t kNoSlot = 255;

void print_errno_failure(int single, const ServerConn *s, const char *op) {
    char text[128];
    // A failed allocation need not set errno, so a zero is replaced by ENOMEM to avoid printing a
    // text for success.
    std::snprintf(text, sizeof text, "ERROR: %s", std::strerror(errno ? errno : ENOMEM));
    print_failed(single, s, op, text);
}

// The cache list in two calls: its length, then the list.
uint32_t read_cache(ServerConn *s, bool current, std::vector<uint8_t> *list, bool *no_memory,
                    bool *first_failed) {
    select_server(s);
    // The null buffer makes this first call a question about the length. The last field picks
    // which of the two lists is read.
    PreGenCacheGetArgs args{s->session_handle, 0, nullptr, static_cast<uint8_t>(current ? 1 : 0)};
    uint32_t rc = Zym2GetConfigPreGenCacheSize(&args);
    if (rc != 0) {
        *first_failed = true;
        return rc;
    }
    // One answer carries at most a 16-bit length of data: a larger figure
    // is not the HSM's list, and is not worth gigabytes of memory.
    if (args.len > kAnswerDataMax) return kOutOfBounds;
    try {
        // The extra byte keeps the buffer pointer non-null even for a length of 0, so the second
        // call differs from the length question. A first answer of 40 allocates 41 bytes.
        list->assign(static_cast<size_t>(args.len) + 1, 0);
    } catch (const std::bad_alloc &) {
        *no_memory = true;
        return kNoMemory;
    }
    args.handle = s->session_handle;
    args.buf = list->data();
    rc = Zym2GetConfigPreGenCacheSize(&args);
    // Drops the spare byte, so that list->size() is the length the SDK reported.
    if (rc == 0) list->resize(args.len);
    return rc;
}

}  // namespace

int listKBKSlotsCommand(ServerConn *s) {
    // A missing or unconnected server returns 0, the same as success; callers cannot tell from the
    // result that nothing was listed.
    if (!s) return 0;
    if (!s->connected) {
        std::printf("Server %d(%s) is not connected\n", s->id, server_host(s));
        return 0;
    }
    // The parentheses zero the record, so slots the HSM leaves unfilled count as empty below.
    std::unique_ptr<KbkSlotInfo> info(new (std::nothrow) KbkSlotInfo());
    if (!info) {
        std::printf("\n\tlistKBKSlots Error: %s\n", Zym2ResultAsString(kNoMemory));
        return static_cast<int>(kNoMemory);
    }
    select_server(s);
    uint32_t rc = Zym2GetKBKSlotInfo(s->session_handle, kKbkSelector, 0, info.get());
    if (rc != 0) {
        std::printf("listKBKSlots failed on server %d(%s): %s\n", s->id, server_host(s),
                    Zym2ResultAsString(rc));
        return static_cast<int>(rc);
    }
    const uint8_t *b = info->bytes;
    const uint8_t current = b[kCurrentAt];
    std::printf("listKBKSlots on server %d(%s):\n", s->id, server_host(s));
    // 255 stands for no current slot and is shown as -1.
    std::printf("\n\tCurrent Slot: %d", current == kNoSlot ? -1 : current);
    // The cast back to 8 bits makes the empty case work: 255 + 1 wraps to 0, so the next slot is
    // 0. Slot 4 gives 5, and slot 9 gives 10 % 10 = 0.
    std::printf("\n\tNext Slot: %d\n",
                static_cast<uint8_t>(current + 1) % static_cast<int>(kSlots));
    std::printf(
        "\n\tSlot    eKCV                                                                  "
        "Primary");
    for (size_t slot = 0; slot < kSlots; ++slot) {
        // The check values lie one after another, 32 bytes each: slot 2 starts at 646 + 64 = 710.
        // The ten slots end at byte 966, which the record must cover.
        const uint8_t *kcv = b + kKcvAt + slot * kKcvLen;
        // An all-zero check value marks an unused slot, which gets no row, not even when it is the
        // primary one.
        if (all_zero(kcv, kKcvLen)) continue;
        std::printf("\n\t%d\t  ", static_cast<int>(slot));
        for (size_t i = 0; i < kKcvLen; ++i) std::printf("%.2x", kcv[i]);
        if (slot == b[kPrimaryAt]) std::printf("\tYes");
    }
    std::printf("\n");
    return 0;
}

int setKBKPrimaryCommand(ServerConn *s) {
    if (!s) return 0;
    if (!s->connected) {
        std::printf("Server %d(%s) is not connected\n", s->id, server_host(s));
        return 0;
    }
    select_server(s);
    // Uses the same selector as the slot listing, so both work on the same set of slots.
    uint32_t rc = Zym2SetKBKPrimary(s->session_handle, kKbkSelector);
    if (rc != 0)
        std::printf("setKBKPrimary failed on server %d(%s): %s\n", s->id, server_host(s),
                    Zym2ResultAsString(rc));
    else
        std::printf("setKBKPrimary is success on server %d(%s)\n", s->id, server_host(s));
    return static_cast<int>(rc);
}

int getConfigPreGenCacheSize_on_node(ServerConn *s, const char *out_file, int single) {
    std::vector<uint8_t> list;
    bool no_memory = false, first_failed = false;
    uint32_t rc = read_cache(s, false, &list, &no_memory, &first_failed);
    // Handled apart from other failures because the text comes from errno instead of the result
    // code.
    if (no_memory) {
        print_errno_failure(single, s, "getConfigPreGenCacheSize");
        return static_cast<int>(rc);
    }
    // The result of the dump replaces that of the read, so a list that was fetched but could not
    // be dumped is reported as a failure.
    if (rc == 0)
        rc = dump_pregen_cache(out_file, list.data(), static_cast<uint32_t>(list.size()), s->id);
    return report_result(single, s, "getConfigPreGenCacheSize", rc);
}

int setConfigPreGenCacheSize_on_node(ServerConn *s, const char *curve_file, int single) {
    uint8_t *tmpl = nullptr;
    uint32_t len = 0;
    int prc = read_ec_curve_config(curve_file, &tmpl, &len);
    // Takes over the buffer from the parser before its result is tested, so it is freed on the
    // error path too. args below borrows the same pointer, so held must live until the SDK call is
    // over.
    std::unique_ptr<uint8_t, decltype(&std::free)> held(tmpl, std::free);
    if (prc != 0) {
        print_failed(single, s, "setConfigPreGenCacheSize",
                     "ERROR: Failed to parse the curve_config file");
        return prc;
    }
    select_server(s);
    PreGenCacheSetArgs args{s->session_handle, len, tmpl};
    return report_result(single, s, "setConfigPreGenCacheSize",
                         Zym2SetConfigPreGenCacheSize(&args));
}

int getPreGenCacheSize_on_node(ServerConn *s, int single) {
    std::vector<uint8_t> list;
    bool no_memory = false, first_failed = false;
    uint32_t rc = read_cache(s, true, &list, &no_memory, &first_failed);
    // Running out of memory or failing at the length question ends here, before the heading is
    // printed.
    if (no_memory || first_failed)
        return report_result(single, s, "getPreGenCacheSize", no_memory ? kNoMemory : rc);
    if (rc == 0) {
        std::printf("\n\tECC Pre-Gen keys cache sizes: SERVER %d\n", s->id);
        std::printf("\t----------------------------------------\n");
        dump_pregen_cache(nullptr, list.data(), static_cast<uint32_t>(list.size()), s->id);
    }
    return report_result(single, s, "getConfigPreGenCacheSize", rc);
}

int smAppUpdate(ServerConn *s, SmAppUpdateArgs *args, int single) {
    if (!s || !args) {
        // When both are null, the server is the one named in the message.
        std::printf(!s ? "smAppUpdate: Invalid server\n" : "smAppUpdate: Invalid arguments\n");
        return static_cast<int>(kBadBuffers);
    }
    select_server(s);
    args->handle = s->session_handle;
    return report_result(single, s, "smAppUpdate", Zym2SmAppUpdate(args));
}

int smAppCtrl(ServerConn *s, SmAppCtrlArgs *args, int single) {
    if (!s || !args) {
        std::printf(!s ? "smAppCtrl: Invalid server\n" : "smAppCtrl: Invalid arguments\n");
        return static_cast<int>(kBadBuffers);
    }
    select_server(s);
    uint32_t rc = run_sm_ctrl(s->session_handle, args);
    // The status is printed ahead of the verdict, and only when the control call succeeded, since
    // args holds no valid answer otherwise.
    if (rc == 0) print_smAppStatus(args);
    return report_result(single, s, "smAppCtrl", rc);
}

int smAppDelete_Command(ServerConn *s, int single) {
    select_server(s);
    return report_result(single, s, "smAppDelete", Zym2SmAppDelete(s->session_handle));
}

int smAppDiagInfo_Command(ServerConn *s, const char *log_file, int single) {
    std::unique_ptr<uint8_t[]> logs(new (std::nothrow) uint8_t[kDiagLogLen]());
    if (!logs) {
        std::printf("Memory alloc error for logs\n");
        return static_cast<int>(kNoMemory);
    }
    select_server(s);
    SmDiagFigures f{};
    // Tells the reader how much room the log buffer has; the same field is used afterwards as the
    // length of the log.
    f.log_len = kDiagLogLen;
    uint32_t rc = read_sm_diag(s->session_handle, &f, logs.get());
    if (rc == 0) {
        SmAppDiagInfo info{};
        info.session = s->session_handle;
        // The five figures are told apart by position alone: three for memory, then two for
        // storage. Changing the order in the reader would mislabel them here without an error.
        info.mem_max = f.memory_storage[0];
        info.mem_current = f.memory_storage[1];
        info.mem_available = f.memory_storage[2];
        info.storage_current = f.memory_storage[3];
        info.storage_available = f.memory_storage[4];
        info.cpu = f.cpu;
        // Limits the length to the buffer, so a reported 9000 becomes 8192 and the dump does not
        // read past the end.
        info.log_len = f.log_len < kDiagLogLen ? f.log_len : kDiagLogLen;
        // One array holds both sets of counters, with the successes from element 0 and the errors
        // from element 4.
        std::memcpy(info.success, f.counts, sizeof info.success);
        std::memcpy(info.errors, f.counts + 4, sizeof info.errors);
        info.health_state = f.health;
        info.coredump = f.coredump;
        // Borrowed, not copied: info must not be used once logs is released at return.
        info.log_data = logs.get();
        dump_smAppDiagInfo(&info, log_file);
    }
    // Reached after a failed read as well; in that case the dump is skipped and just the verdict
    // is printed.
    return report_result(single, s, "smAppDiagInfo", rc);
}

}  // namespace amberw

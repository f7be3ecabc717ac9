// Number and hex text conversions, HSM boot state names and the printing of
// Secure Machine application status and diagnostics. Pure functions over
// their arguments and constant tables; any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zym2_helpers.h"

namespace {

// Converts numbers and bytes to and from text and prints device state. Boot state names come from
// a table searched by id, application state names from an array indexed by the state code, and
// both lookups answer an unknown code with a fixed string. The converters report bad input through
// their return value, while the print functions write straight to standard output.
// print_smAppStatus reads a raw record by byte offset and dump_smAppDiagInfo takes a typed
// structure, but both name states through sm_app_state.
struct BootState {
    uint32_t id;
    const char *name;
};

// The ids have gaps (6 to 9 and 65 to 100), so a row's position is not its id and the table has to
// be searched.
constexpr BootState kBootStates[] = {
    {0, "INIT_SUCCESS"},
    {1, "INIT_FAILED"},
    {2, "INIT_BEGAN"},
    {3, "INIT_DONE"},
    {4, "CORE_CRASHED"},
    {5, "INFINITE_LOOP"},
    {10, "DEAMON_INIT"},
    {11, "I2C_INIT"},
    {12, "BOARD_VERSION_GET"},
    {13, "TIME_DATA_INIT"},
    {14, "FRAM_INIT"},
    {15, "QRX_USER_APP_INIT"},
    {16, "FAILURE_MODE_INIT"},
    {17, "MMC_WRITE_FAILURE_MODE_INIT"},
    {18, "THREAD_INIT"},
    {19, "OPENSSL_INIT"},
    {20, "OPENSSL_DRBG_INIT"},
    {21, "ZT_DRIVER_INIT"},
    {22, "ZT_DEVICE_DETECT"},
    {23, "MGMT_HB_INIT"},
    {24, "STATE_DATA_INIT"},
    {25, "STATE_DATA_GET"},
    {26, "SESSION_MGR_INIT"},
    {27, "OFFLOAD_QUEUE_INIT"},
    {28, "DB_HEAP_INIT"},
    {29, "DB_INIT"},
    {30, "RANDOM_OPERATIONS_ENABLED"},
    {31, "RANDOM_OPERATIONS_DISABLED"},
    {32, "CHECK_UBOOT_UPDATE"},
    {33, "CRYPTO_INIT"},
    {34, "DB_PARTITION_INIT"},
    {35, "DB_WEIGHT_INIT"},
    {36, "BC_FIXUP"},
    {37, "STATIC_DATA_INIT"},
    {38, "VENDOR_KBK_CHECK"},
    {39, "SSL_CTX_INIT"},
    {40, "TEMP_READ"},
    {41, "TEMP_UPDATE"},
    {42, "INTERNAL_INIT1"},
    {43, "INTERNAL_INIT2"},
    {44, "SECURE_MACHINE_INIT"},
    {45, "SE_HANDSHAKE_INIT"},
    {46, "USERS_TABLE_UPDATE"},
    {47, "PARTITION_CACHE_INIT"},
    {48, "FW_VER_GET"},
    {49, "CRYPTO_RESOURCES_INIT"},
    {50, "QRX_PARTN_TAG_CFG"},
    {51, "AUDIT_LOG_BC_FIXUP"},
    {52, "WEIGHTS_INIT"},
    {53, "PREGEN_DRBG_INIT"},
    {54, "INTERNAL_INIT3"},
    {55, "MGMT_QUEUE_INIT"},
    {56, "SME_HANDSHAKE_INIT"},
    {57, "PARTN_DRBG1_INIT"},
    {58, "PARTN_DRBG2_INIT"},
    {59, "RSA_PRE_GEN_SCHED"},
    {60, "FIPS_SELF_TEST_INIT"},
    {61, "BACKUP_KBK_INIT"},
    {62, "MOFN_INIT"},
    {63, "RTC_DRIFT_INIT"},
    {64, "AWPAY_MFK_INIT"},
    {101, "MAILBOX_INIT"},
    {102, "MAILBOX_REGISTER"},
    {103, "FW_DUMP_INIT"},
    {104, "SE_INIT"},
    {105, "HOST_IO_INIT"},
    {106, "INTERNAL_PACKET_INIT"},
    {107, "PKT_SCHED_INIT"},
    {108, "MEM_INIT"},
    {109, "UART_INIT"},
    {110, "SE_SME_HB_STATUS_INIT"},
    {111, "MGMT_HANDSHAKE_INIT"},
    {112, "PER_CORE_DATA_INIT"},
    {113, "ZT_QUEUE_INIT"},
    {114, "TIME_SYNC_INIT"},
    {115, "QRX_TIMER_INIT"},
    {116, "RNG_INIT"},
    {117, "DRIVER_HANDSHAKE_INIT"},
    {118, "MGMT_HB_START"},
    {119, "SE_SME_HB_INIT"},
    {120, "QRX_DRBG_INIT"},
    {121, "WDT_TIMEOUT"},
    {122, "WDT_INIT"},
};

// The position is the state code, so the order must not change.
constexpr const char *kSmAppStates[] = {"Not Loaded/Updated", "Not Running", "Running"};

const char *sm_app_state(uint8_t state) {
    // The division gives 3: states 0 to 2 select a name and anything higher gives "Unknown",
    // without reading past the array.
    return state < sizeof kSmAppStates / sizeof kSmAppStates[0] ? kSmAppStates[state] : "Unknown";
}

}  // namespace

extern "C" StatusCode zt4k_str_to_uint32(uint32_t *out, const char *text) {
    // An empty text is refused here, as the loop would otherwise accept it as 0.
    if (!out || !text || !*text) return ZYM2_ERR_INVALID_STRING;
    uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        // Signs, spaces and hex prefixes fail too: only decimal digits pass.
        if (*p < '0' || *p > '9') return ZYM2_ERR_INVALID_STRING;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot wrap. "4294967295" passes and "4294967296" fails on its last digit;
        // *out is not touched on failure.
        if (v > UINT32_MAX) return ZYM2_ERR_INVALID_STRING;
    }
    *out = static_cast<uint32_t>(v);
    return ZYM2_SUCCESS;
}

extern "C" StatusCode byte2hex(const uint8_t *in, char *out, uint32_t count, uint32_t out_size) {
    if (!in || !out) {
        std::printf("byte2hex failed: Invalid inputs.");
        return ZYM2_HSM_INVALID_PARAMS;
    }
    // Two digits per byte plus the NUL: 16 bytes need 33. The sum is done in 64 bits because a
    // count of 0x80000000 would wrap to a need of 1 in 32 bits.
    if (static_cast<uint64_t>(count) * 2 + 1 > out_size) {
        std::printf("byte2hex failed: insufficient buffer length.");
        return ZYM2_HSM_INVALID_PARAMS;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[2 * static_cast<size_t>(count)] = '\0';
    return ZYM2_SUCCESS;
}

extern "C" void hex_dump(const char *title, const uint8_t *bytes, uint32_t len) {
    // Passing a null pointer to %s is undefined, so a missing title becomes an empty one.
    const char *t = title ? title : "";
    std::printf("%s", t);
    // Null bytes skip the loop, leaving just the title lines.
    for (uint32_t i = 0; bytes && i < len; ++i) {
        // Starts a row with its offset: 20 bytes give rows 00000000 and 00000010, the second
        // holding 4 bytes.
        if (i % 16 == 0) std::printf("\n%08x:", i);
        std::printf("%02x ", bytes[i]);
    }
    std::printf("\n%s\n", t);
}

extern "C" int read_mvalues_from_string(char *text, uint8_t out[2]) {
    if (!text || !out) return -1;
    char *save = nullptr;
    int field = 0;
    // strtok_r writes NULs into text, so it must be writable and is changed afterwards. Empty
    // fields are skipped: ",5" puts 5 in out[0].
    for (char *tok = strtok_r(text, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        // A third field fails the call, but out already holds the first two values by then. With a
        // single field out[1] is not written, so callers should preset it.
        if (field == 2) return -1;
        out[field++] = static_cast<uint8_t>(std::strtoul(tok, nullptr, 10));
    }
    return 0;
}

extern "C" const char *get_boot_id_as_string(uint32_t boot_state) {
    for (const BootState &b : kBootStates)
        if (b.id == boot_state) return b.name;
    return "UNKNOWN_ID";
}

extern "C" void print_smAppStatus(const void *ctrl) {
    if (!ctrl) return;
    const auto *r = static_cast<const uint8_t *>(ctrl);
    // Records whose byte 5 is not 2 print nothing. No length is passed: the caller must supply 72
    // readable bytes, with the state at 6, the digest at 7 to 70 and the flag at 71.
    if (r[5] != 2) return;
    std::printf("\nStatus: %s \n", sm_app_state(r[6]));
    // State 0 has no digest or flag printed.
    if (r[6] != 0) {
        std::printf("\nUpdate Disable flag : (%s)\n", r[71] == 1 ? "True" : "False");
        std::printf("Digest (SHA512) :");
        for (int i = 0; i < 64; ++i) {
            if (i % 16 == 0) std::printf("\n\t");
            std::printf("%02x", r[7 + i]);
        }
        std::printf("\n");
    }
    std::printf("\n");
}

extern "C" void dump_smAppDiagInfo(const SmAppDiagInfo *info, const char *log_path) {
    // The log is appended before anything is printed, and only when path, length and data are all
    // present.
    if (!info) return;
    if (log_path && info->log_len && info->log_data)
        append_file(log_path, info->log_data, info->log_len);
    std::printf("\t\nSM App Diagnostic information");
    // Integer division rounds down, so 1536 bytes print as 1 KiB. The casts make the arguments
    // match %llu whatever the width of the fields.
    std::printf("\n\tMemory     :  max %llu KiB, current %llu KiB, available %llu KiB\n",
                static_cast<unsigned long long>(info->mem_max / 1024),
                static_cast<unsigned long long>(info->mem_current / 1024),
                static_cast<unsigned long long>(info->mem_available / 1024));
    // The field counts hundredths of a percent: 1234 prints as 12.34.
    std::printf("\tCPU          :  current %3.2f %%\n", info->cpu / 100.0);
    std::printf("\tStorage      :  current %llu KiB, available %llu KiB\n",
                static_cast<unsigned long long>(info->storage_current / 1024),
                static_cast<unsigned long long>(info->storage_available / 1024));
    std::printf("\tHealth       :  status [%s], coredump available [%hhu] \n",
                sm_app_state(info->health_state), info->coredump);
    std::printf("\tStatistics   : ");
    // This heading fixes the meaning of indexes 0 to 3 in both success and errors; keep the order
    // in step with the two rows below.
    std::printf("\t\t\t From host, To host, From FW, To FW ");
    std::printf(
        "\t\t Success   : %lu, %lu, %lu, %lu\n", static_cast<unsigned long>(info->success[0]),
        static_cast<unsigned long>(info->success[1]), static_cast<unsigned long>(info->success[2]),
        static_cast<unsigned long>(info->success[3]));
    std::printf(
        "\t\t Errors    : %lu, %lu, %lu, %lu\n", static_cast<unsigned long>(info->errors[0]),
        static_cast<unsigned long>(info->errors[1]), static_cast<unsigned long>(info->errors[2]),
        static_cast<unsigned long>(info->errors[3]));
}

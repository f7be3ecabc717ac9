// The getHSMInfo and getPartitionInfo printers. The records come from the
// HSM: numbers are big-endian and no text is trusted to end inside its
// field, so every text is printed bounded by its field.
#include <cstdio>
#include <cstring>

#include "hsm_commands.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "sessions.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Lays out two fixed-offset binary records as labelled lines. The node functions fetch a record
// into a local buffer, keep it in the server connection and hand it to its printer. The printers
// read each value at its byte offset through small helpers and turn codes into words with
// table_text and fips_state_text. They get no length, so the caller must supply a record of full
// size.
const char *const kFipsStates[] = {
    "zeroized",
    "non-FIPS mode with single factor authentication",
    "non-FIPS mode with two factor authentication",
    "FIPS mode with single factor authentication",
    "FIPS mode with two factor authentication",
};
// Indexed by the record's value from 0; the printer passes the entry count 3 as a literal, so a
// new entry needs that count changed too.
const char *const kCloningMethods[] = {"Not Supported", "ECDH", "RSA"};
const char *const kAuditStatus[] = {"Not Finalized", "Finalized", "Retrieved"};

// The nine crypto officer services in the order they are printed, with the
// place of each one's M value in the partition record.
struct MValueAt {
    uint32_t service;
    size_t at;
};
// The values lie in two separate runs: services 0 to 4 at bytes 90 to 94, and 7 to 10 at 78 to 81.
// Service 8, for example, is read from byte 79.
constexpr MValueAt kCoServices[] = {{0, 90}, {1, 91}, {2, 92}, {3, 93}, {4, 94},
                                    {7, 78}, {8, 79}, {9, 80}, {10, 81}};

// A text field of the record, as long as its field at most.
struct TextField {
    size_t at, len;
};
// Fields can touch: the model takes bytes 50 to 81 and the serial number starts at 82. An
// unterminated text printed without its bound would run on into the next field.
constexpr TextField kModel{50, 32}, kSerial{82, 34}, kBuildNumber{256, 25}, kFirmwareId{281, 299},
    kPartitionName{0, 16}, kGroupId{100, 32};

// Stops at the first zero byte or at the field's end. The result is an int because the "%.*s"
// precision must be one.
int text_len(const uint8_t *rec, TextField f) {
    return static_cast<int>(strnlen(reinterpret_cast<const char *>(rec + f.at), f.len));
}
const char *text_at(const uint8_t *rec, TextField f) {
    return reinterpret_cast<const char *>(rec + f.at);
}

// Becomes signed, so a count above 0x7fffffff prints as negative with %d.
int be32(const uint8_t *rec, size_t at) {
    return static_cast<int>(get_be32(rec + at));
}
int be16(const uint8_t *rec, size_t at) {
    return get_be16(rec + at);
}
const char *enabled(bool on) {
    return on ? "Enabled" : "Disabled";
}

}  // namespace

const char *table_text(const char *const *table, size_t n, int value, char *spare) {
    // The sign is tested before the cast, since a negative value would turn into a huge size_t.
    if (value >= 0 && static_cast<size_t>(value) < n) return table[value];
    // The longest result, "Unknown (-2147483648)", takes 22 bytes with its terminator, so 24 are
    // enough. The returned pointer may be spare itself and lasts only as long as that buffer.
    std::snprintf(spare, 24, "Unknown (%d)", value);
    return spare;
}

const char *fips_state_text(int state, char *spare) {
    // The table starts at state -1, hence the shift by one: state 2 picks entry 3, "FIPS mode with
    // single factor authentication".
    if (state >= -1 && state <= 3) return kFipsStates[state + 1];
    std::snprintf(spare, 24, "Unknown (%d)", state);
    return spare;
}

void print_hsm_info(const uint8_t *info) {
    char spare[24];
    uint32_t flags = 0;
    // Copied without the byte swap the other numbers get; memcpy also avoids reading through a
    // pointer that may be misaligned.
    std::memcpy(&flags, info + 116, sizeof flags);  // as the HSM stored it
    const int fips = be32(info, 168);
    std::printf("\n");
    std::printf("\tLabel                :%.50s\n", reinterpret_cast<const char *>(info));
    std::printf("\tModel                :%.*s\n", text_len(info, kModel), text_at(info, kModel));
    std::printf("\tSerial Number        :%.*s\n", text_len(info, kSerial), text_at(info, kSerial));
    std::printf("\tHSM Flags            :%d\n", static_cast<int>(flags));
    std::printf("\tFIPS state           :%d [%s]\n", fips, fips_state_text(fips, spare));
    std::printf("\tAWPay Mode           :%d\n", info[646]);
    std::printf("\n\tManufacturer ID      : \n");
    std::printf("\tDevice ID            :%02X\n", be32(info, 196));
    std::printf("\tClass Code           :%02X\n", be32(info, 200));
    std::printf("\tSystem vendor ID     :%02X\n", be32(info, 204));
    std::printf("\tSubSystem ID         :%02X\n", be32(info, 208));
    std::printf("\n\n");
    std::printf("\tTotalPublicMemory    :%d\n", be32(info, 144));
    std::printf("\tFreePublicMemory     :%d\n", be32(info, 148));
    std::printf("\tTotalPrivateMemory   :%d\n", be32(info, 152));
    std::printf("\tFreePrivateMemory    :%d\n", be32(info, 156));
    std::printf("\n");
    // The hardware version bytes hold characters, while the firmware version bytes below hold
    // numbers.
    std::printf("\tHardware Major       :%c\n", info[212]);
    std::printf("\tHardware Minor       :%c\n", info[213]);
    std::printf("\n");
    std::printf("\tFirmware Major       :%d\n", info[214]);
    // Padded to two digits, so minor version 5 prints as 05.
    std::printf("\tFirmware Minor       :%02d\n", info[215]);
    std::printf("\n");
    // The byte is signed: 0xF6 prints as -10 C.
    std::printf("\tTemperature          :%d C\n", static_cast<int8_t>(info[255]));
    std::printf("\n");
    std::printf("\tBuild Number         :%.*s\n", text_len(info, kBuildNumber),
                text_at(info, kBuildNumber));
    std::printf("\n");
    std::printf("\tFirmware ID          :%.*s\n", text_len(info, kFirmwareId),
                text_at(info, kFirmwareId));
    std::printf("\n");
}

void print_partition_info(const uint8_t *info) {
    // Shared by several calls below; each printf is finished with the text before the next one
    // overwrites it.
    char spare[24];
    // Sign-extended so that 0xff becomes -1, the zeroized state.
    const int fips = static_cast<int8_t>(info[48]);
    const uint8_t approval = info[49];
    const uint32_t policy = get_be32(info + 36);
    std::printf("\n");
    std::printf("\tname                        :%.*s  \n", text_len(info, kPartitionName),
                text_at(info, kPartitionName));
    std::printf("\tstatus                      :%s  \n", info[16] ? "occupied" : "free");
    std::printf("\tFIPS state                  :%d [%s]\n", fips, fips_state_text(fips, spare));
    // Bit 2 says whether a mode is set and the low two bits hold it. A value of 6 prints "Set"
    // with state 2; without bit 2 the low bits are ignored.
    if (approval & 4)
        std::printf("\tApproval Mode               : %s [%s]\n", "Set",
                    fips_state_text(approval & 3, spare));
    else
        std::printf("\tApproval Mode               : %s\n", "Not Set");
    std::printf("\tMaxUsers                    :%5d \n", be16(info, 40));
    std::printf("\tAvailableUsers              :%5d \n", be16(info, 42));
    std::printf("\tMaxKeys                     :%5d \n", be32(info, 52));
    std::printf("\tOccupiedTokenKeys           :%5d \n", be32(info, 56));
    std::printf("\tOccupiedSessionKeys         :%5d \n", be32(info, 64));
    std::printf("\tTotalSSLCtxs                :%5d \n", be32(info, 68));
    std::printf("\tOccupiedSSLCtxs             :%5d \n", be32(info, 72));
    std::printf("\tMaxAcclrDevCount            :%5d \n", info[76]);
    std::printf("\tSessionCount                :%5d \n", be32(info, 28));
    std::printf("\tMaxPswdLen                  :%5d \n", be32(info, 20));
    std::printf("\tMinPswdLen                  :%5d \n", be32(info, 24));
    std::printf("\tCloningMethod               : %s \n",
                table_text(kCloningMethods, 3, info[85], spare));
    std::printf("\tKekMethod                   :%5d \n", info[86]);
    std::printf("\tCertAuth                    :%5d \n", info[87]);
    // Byte 84 carries two flags: bit 1 here and bit 0 on the next line. A value of 2 prints 1 and
    // then 0.
    std::printf("\tBlockDeleteUserWithKeys     :%5d \n", (info[84] >> 1) & 1);
    std::printf("\tBackupByMCO                 :%5d \n", info[84] & 1);
    std::printf("\tNvalue                      :%5d \n", be16(info, 88));
    std::printf("\tKeyImport                   : %s \n", enabled(info[46] != 0));
    std::printf("\tKeyExport                   : %s \n", enabled(info[47] != 0));
    std::printf("\tNode ID                     :%5d \n", be32(info, 96));
    std::printf("\tGroup ID                    :%.*s \n", text_len(info, kGroupId),
                text_at(info, kGroupId));
    for (const MValueAt &m : kCoServices)
        std::printf("\tMValue[%18s]  :%5d \n", get_service_name_by_id(m.service), info[m.at]);
    std::printf("\tExport with user keys\n\t (Other than KEK)           : %s \n",
                enabled((policy & 0xf) != 0));
    // Looks at the second hex digit of the policy and the line above at the lowest, so 0x10
    // enables backup/restore and leaves export disabled.
    std::printf("\tMCO backup/restore          : %s \n", enabled((policy & 0xf0) != 0));
    // The mask leaves 0 to 3 and the table names 0 to 2, so 3 prints as "Unknown (3)".
    std::printf("\tAudit Log Status            : %s \n",
                table_text(kAuditStatus, 3, info[44] & 3, spare));
    std::printf("\tPCO fixed key fingerprint   : 0x");
    // Eight bytes, 132 to 139, directly after the group id, which ends at 131.
    for (size_t i = 132; i < 140; ++i) std::printf("%02x", info[i]);
    std::printf("\n\tMaxLoginFailureCount        :%5d \n", info[95]);
    std::printf("\tSecureMachine capability    : %s \n", enabled((policy & 4) != 0));
    std::printf("\teIDAS policy                : %s \n", enabled(info[160] != 0));
    std::printf("\tKCV of Masking Key          : 0x%02x%02x%02x\n", info[176], info[177],
                info[178]);
    std::printf("\tPending Key Deletes         :%5d \n", be32(info, 164));
    std::printf("\tPending Context Deletes     :%5d \n", be32(info, 168));
    std::printf("\tPending Session Deletes     :%5d \n", be32(info, 172));
    // Only the top bit of byte 50 counts here.
    std::printf("\tPartition Mode Cert Chain   : %s \n", enabled((info[50] & 0x80) != 0));
    std::printf("\n");
}

int gethsm_info_node(ServerConn *s) {
    uint8_t info[kHsmInfoLen] = {};
    int rc = getHSMInfoCommand(s, info);
    if (rc != 0) return rc;
    // Reached only on success, so a failed read leaves the server's previous copy as it was. The
    // copy length is the destination's, so info must not be smaller than that field.
    std::memcpy(s->hsm_info, info, sizeof s->hsm_info);
    print_hsm_info(info);
    return 0;
}

int get_part_info_node(ServerConn *s) {
    // Sized from the server's own field, which keeps the copy below within both buffers.
    uint8_t info[sizeof s->partition_info] = {};
    int rc = getPartitionInfo(s, s->partition_name, info);
    if (rc != 0) return rc;
    std::memcpy(s->partition_info, info, sizeof s->partition_info);
    print_partition_info(info);
    return 0;
}

}  // namespace amberw

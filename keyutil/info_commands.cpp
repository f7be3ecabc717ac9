// getHSMInfo, getPartitionInfo, loginStatus and listUsers. The records are
// read as bytes at their big-endian offsets; every HSM value that indexes a
// name table or fills a text is bounded here, since the HSM is outside.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "conventions.h"
#include "shell_state.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Implements four shell commands that ask the HSM for data through the shared session_handle and
// print the answer as text. The handlers print usage and return 0 when given extra arguments, and
// a failed call is printed and its status returned. The HSM and partition records are cleared,
// filled by the SDK and then passed as raw bytes to a print function, which picks fields at fixed
// offsets through be32, be16 and field. listUsers works in two steps: it asks for the number of
// users, then gathers pages of entries into one heap buffer and prints the rows at the end.
uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// The bytes are promoted to int before the shift, so the high byte is not lost: 0x01, 0x02 gives
// 258.
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The text of a field: up to its NUL, never past the field.
std::string field(const uint8_t *rec, size_t at, size_t len) {
    const char *p = reinterpret_cast<const char *>(rec + at);
    // strnlen stops at len when the field is full and has no NUL, and the copy gives callers of
    // c_str() a terminator the record may lack.
    return std::string(p, strnlen(p, len));
}

// N is deduced from the table, so the bound follows when a name is added. The index is 64 bits
// wide so that an unsigned 32-bit value keeps its sign: 0xFFFFFFFF arrives as 4294967295 and
// yields "Unknown".
template <size_t N>
const char *name_of(const char *const (&names)[N], int64_t index) {
    return index >= 0 && index < static_cast<int64_t>(N) ? names[index] : "Unknown";
}

// Shifted by one against the state number, because the first name belongs to state -1; fips_name
// adds the 1 back.
constexpr const char *kFipsNames[] = {
    "zeroized",
    "non-FIPS mode with single factor authentication",
    "non-FIPS mode with two factor authentication(unsupported)",
    "FIPS mode with single factor authentication",
    "FIPS mode with two factor authentication",
};
const char *fips_name(int64_t state) {
    // The sum is done in 64 bits, so the largest 32-bit state cannot overflow. State -1 gives
    // "zeroized", 2 gives "FIPS mode with single factor authentication", and 4 falls past the
    // table to "Unknown".
    return name_of(kFipsNames, state + 1);
}
// Position is the value of record byte 85, so new names go at the end.
constexpr const char *kCloningNames[] = {"Not Supported", "ECDH", "RSA"};
// Indexed by two bits, so the value 3 has no name here and prints as "Unknown".
constexpr const char *kAuditNames[] = {"Not Finalized", "Finalized", "Retrieved"};
// Type 0 and a type past the end print the same word, so the output does not tell them apart.
constexpr const char *kUserTypeNames[] = {"Unknown", "CU", "CO", "PCO", "HMCO", "AU", "PRECO"};

const char *enabled(bool on) {
    return on ? "Enabled" : "Disabled";
}

// Stride of one user entry: 4 bytes of ID, 4 of type, 32 of name and 4 of flags, as print_user
// reads them.
constexpr size_t kUserEntryLen = 44;
// The one failure status that the count request in listUsers turns into success.
constexpr StatusCode kInfoBufferTooSmall = 183;
// Upper limit of entries asked for in one call, and also the spare room listUsers adds to its
// buffer.
constexpr uint32_t kUsersPerPage = 200;

// Needs at least 712 readable bytes, since the last field starts at 647 and is 65 long. Lines are
// printed in display order, not in record order.
void print_hsm_info(const uint8_t *r) {
    std::printf("\n");
    std::printf("\tLabel                :%.50s\n", field(r, 0, 50).c_str());
    std::printf("\tModel                :%s\n", field(r, 50, 32).c_str());
    std::printf("\tSerial Number        :%s\n", field(r, 82, 34).c_str());
    std::printf("\tHSM Flags            :%d\n", static_cast<int32_t>(be32(r + 116)));
    // Read as signed so that 0xFFFFFFFF becomes -1 and finds its name in the table.
    const int32_t fips = static_cast<int32_t>(be32(r + 168));
    std::printf("\tFIPS state           :%d [%s]\n", fips, fips_name(fips));
    std::printf("\n");
    std::printf("\tManufacturer ID      : \n");
    // The 2 in %02X is a minimum width, not a cut: 0x1AB still prints as 1AB.
    std::printf("\tDevice ID            :%02X\n", be32(r + 196));
    std::printf("\tClass Code           :%02X\n", be32(r + 200));
    std::printf("\tSystem vendor ID     :%02X\n", be32(r + 204));
    std::printf("\tSubSystem ID         :%02X\n", be32(r + 208));
    std::printf("\n\n");
    std::printf("\tTotalPublicMemory    :%d\n", static_cast<int32_t>(be32(r + 144)));
    std::printf("\tFreePublicMemory     :%d\n", static_cast<int32_t>(be32(r + 148)));
    std::printf("\tTotalPrivateMemory   :%d\n", static_cast<int32_t>(be32(r + 152)));
    std::printf("\tFreePrivateMemory    :%d\n", static_cast<int32_t>(be32(r + 156)));
    std::printf("\n");
    // The hardware revision bytes are printed as characters, so 0x41 shows as A, while the
    // firmware bytes below are printed as numbers.
    std::printf("\tHardware Major       :%c\n", r[212]);
    std::printf("\tHardware Minor       :%c\n", r[213]);
    std::printf("\n");
    std::printf("\tFirmware Major       :%d\n", r[214]);
    // Padded to two digits so that minor 4 prints as 04 and does not look like 40.
    std::printf("\tFirmware Minor       :%02d\n", r[215]);
    std::printf("\n");
    // The byte is signed to allow for temperatures below zero: 0xF6 prints as -10.
    std::printf("\tTemperature          :%d C\n", static_cast<int8_t>(r[255]));
    std::printf("\n");
    std::printf("\tBuild Number         :%s\n", field(r, 256, 25).c_str());
    std::printf("\n");
    std::printf("\tFirmware ID          :%s\n", field(r, 281, 299).c_str());
    std::printf("\tBootloader Version   :%s\n", field(r, 580, 66).c_str());
    std::printf("\tSM Version              :%s\n", field(r, 647, 65).c_str());
    // Bit 0 of the same word that is printed whole as HSM Flags, so flags of 5 show the lock as
    // Enabled.
    std::printf("\n\tHSM Lock             :%s\n", (be32(r + 116) & 1) ? "Enabled" : "Disabled");
    std::printf("\n");
}

// The format is a parameter, so callers must pass a literal with exactly one int conversion. A
// value above 2147483647 prints as negative.
void print_counter(const char *format, uint32_t value) {
    std::printf(format, static_cast<int32_t>(value));
}

// Needs at least 179 readable bytes, the last being the third byte of the masking key's KCV at
// 178. Narrow fields are widened to 32 bits on their way into print_counter.
void print_partition_info(const uint8_t *r) {
    std::printf("\n");
    std::printf("\tname                        :%s  \n", field(r, 0, 16).c_str());
    std::printf("\tstatus                      :%s  \n", r[16] ? "occupied" : "free");
    // One signed byte here, unlike the 32-bit state in the HSM record; 0xFF is -1 in both.
    const int8_t fips = static_cast<int8_t>(r[48]);
    std::printf("\tFIPS state                  :%d [%s]\n", fips, fips_name(fips));
    // Bit 2 tells whether a mode is set and the low two bits hold it: 0x06 prints "Set" with the
    // name of state 2. The masked value is 0 to 3, so "zeroized" cannot appear on this line.
    if (r[49] & 0x04) {
        std::printf("\tApproval Mode               : %s", "Set");
        std::printf(" [%s]\n", fips_name(r[49] & 0x03));
    } else {
        std::printf("\tApproval Mode               : %s", "Not Set");
        std::printf("\n");
    }
    print_counter("\tMaxUsers                    :%5d \n", be16(r + 40));
    print_counter("\tAvailableUsers              :%5d \n", be16(r + 42));
    print_counter("\tMaxKeys                     :%5d \n", be32(r + 52));
    print_counter("\tOccupiedTokenKeys           :%5d \n", be32(r + 56));
    print_counter("\tOccupiedSessionKeys         :%5d \n", be32(r + 64));
    print_counter("\tTotalSSLCtxs                :%5d \n", be32(r + 68));
    print_counter("\tOccupiedSSLCtxs             :%5d \n", be32(r + 72));
    print_counter("\tMaxAcclrDevCount            :%5d \n", r[76]);
    print_counter("\tSessionCount                :%5d \n", be32(r + 28));
    print_counter("\tMaxPswdLen                  :%5d \n", be32(r + 20));
    print_counter("\tMinPswdLen                  :%5d \n", be32(r + 24));
    std::printf("\tCloningMethod               : %s \n", name_of(kCloningNames, r[85]));
    print_counter("\tKekMethod                   :%5d \n", r[86]);
    print_counter("\tCertAuth                    :%5d \n", r[87]);
    // Byte 84 packs several flags: bit 0 is TwoKeyBackup, bit 1 this one, and bit 2 guards the
    // audit log status below. A byte of 3 prints 1 on both of these lines.
    print_counter("\tBlockDeleteUserWithKeys     :%5d \n", (r[84] >> 1) & 1);
    print_counter("\tTwoKeyBackup                :%5d \n", r[84] & 1);
    print_counter("\tNvalue                      :%5d \n", be16(r + 88));
    std::printf("\tKeyImport                   : %s \n", enabled(r[46] != 0));
    std::printf("\tKeyExport                   : %s \n", enabled(r[47] != 0));
    // Pairs a service number with the offset of its byte. The offsets are listed because they
    // follow no single formula: services 0 to 4 sit at 90 to 94, but 7 to 10 sit earlier, at 78 to
    // 81.
    const struct {
        uint32_t service;
        size_t at;
    } m_values[] = {{0, 90}, {1, 91}, {2, 92}, {3, 93}, {4, 94},
                    {7, 78}, {8, 79}, {9, 80}, {10, 81}};
    for (const auto &m : m_values)
        std::printf("\tMValue[%18s]  :%5d \n", get_service_name_by_id(m.service), r[m.at]);
    print_counter("\tNode ID                     :%5d \n", be32(r + 96));
    std::printf("\tGroup ID                    :%s \n", field(r, 100, 32).c_str());
    // One word feeds three lines through separate bits. A policy of 0x12 enables backup/restore
    // and audit logs but leaves the export line disabled.
    const uint32_t policy = be32(r + 36);
    std::printf("\tExport with user keys\n\t (Other than KEK)           : %s \n",
                enabled(policy & 0x01));
    std::printf("\tMCO backup/restore          : %s \n", enabled(policy & 0x10));
    std::printf("\tAudit Logs                  : %s \n", enabled(policy & 0x02));
    // Two bytes decide this text: without bit 2 of byte 84 the state in byte 44 is ignored and
    // "Disabled" is printed.
    std::printf("\tAudit Log Status            : %s \n",
                (r[84] & 0x04) ? name_of(kAuditNames, r[44] & 0x03) : "Disabled");
    std::printf("\tPCO fixed key fingerprint   : ");
    std::printf("0x");
    // Binary data, so all eight bytes are printed as 16 hex digits and a zero byte does not end
    // it, as it would in field.
    for (size_t i = 132; i < 140; ++i) std::printf("%02x", r[i]);
    print_counter("\n\tMaxLoginFailureCount        :%5d \n", r[95]);
    std::printf("\teIDAS policy                : %s \n", enabled(r[160] != 0));
    std::printf("\tKCV of Masking Key          : 0x");
    for (size_t i = 176; i < 179; ++i) std::printf("%02x", r[i]);
    std::printf("\n");
    print_counter("\tPending Key Deletes         :%5d \n", be32(r + 164));
    print_counter("\tPending Context Deletes     :%5d \n", be32(r + 168));
    print_counter("\tPending Session Deletes     :%5d \n", be32(r + 172));
    std::printf("\tPartition Mode Cert Chain   : %s \n", enabled(r[50] & 0x80));
    std::printf("\n");
}

// Prints one row from a 44-byte entry. The last word holds two flags and a counter: 0x80000003
// gives YES for MofnPubKey, 3 login failures and NO for 2FA.
void print_user(size_t index, const uint8_t *e) {
    const uint32_t flags = be32(e + 40);
    // The tabs and widths line up with the header printed in listUsers, so change both together.
    std::printf("\t%d\t%10d\t%s\t\t%-32s\t%3s %15d\t\t %3s\n", static_cast<int>(index),
                static_cast<int32_t>(be32(e)), name_of(kUserTypeNames, be32(e + 4)),
                field(e, 8, 32).c_str(), (flags & 0x80000000u) ? "YES" : "NO",
                static_cast<int>(flags & 0x3FFFFFFFu), (flags & 0x40000000u) ? "YES" : "NO");
}

}  // namespace

StatusCode getHSMInfo(int argc, char **) {
    if (argc > 2) {
        print_no_arguments("\n\tThis command doesn't expect any arguments",
                           "\n\tgetHSMInfo returns HSM information");
        return 0;
    }
    HsmInfo info;
    // Bytes the call does not fill then print as zero or empty text instead of stack leftovers.
    std::memset(&info, 0, sizeof info);
    StatusCode st = Zym3GetHSMInfo(session_handle, &info);
    if (st != 0) {
        std::printf("\n\tZym3GetHSMInfo2 Failure: 0x%02x : %s\n", st, Zym2ResultAsString(st));
        return st;
    }
    // The struct is read by byte offset, so a change in the layout of HsmInfo must be matched in
    // print_hsm_info.
    print_hsm_info(reinterpret_cast<const uint8_t *>(&info));
    return 0;
}

StatusCode getPartitionInfo(int argc, char **) {
    if (argc > 2) {
        print_no_arguments("\n\tThis command doesn't expect any arguments",
                           "\n\tgetPartitionInfo returns Partition's information");
        return 0;
    }
    std::printf("\n\tGetting Partition Info");
    PartitionInfo info;
    // Must stay ahead of the name copy, because clearing afterwards would wipe the partition name
    // out of the request.
    std::memset(&info, 0, sizeof info);
    // The request names its partition in the record itself.
    std::memcpy(info.name, partition_name, sizeof info.name);
    // The same record carries the name in and the answer out.
    StatusCode st = Zym3GetPartitionInfo(session_handle, &info, nullptr);
    if (st != 0) {
        std::printf("\n\tZym3GetPartitionInfo returned: 0x%02x \n\n\t%s\n", st,
                    Zym2ResultAsString(st));
        return st;
    }
    print_partition_info(reinterpret_cast<const uint8_t *>(&info));
    return 0;
}

StatusCode loginStatus(int argc, char **) {
    if (argc > 2) {
        print_no_arguments(
            "\n\tThis command doesn't expect any arguments and allowed only on initialized HSM",
            "\n\tloginStatus informs if CU or CO is logged into the initialized HSM through "
            "current application.");
        return 0;
    }
    // 255 matches no case below, so a successful call that left the state alone would be reported
    // as invalid instead of as "No user".
    uint32_t state = 255;
    StatusCode st = Zym3GetLoginStatus(session_handle, &state);
    if (st != 0) {
        std::printf("\n\tZym3GetLoginStatus Failure: 0x%02x : %s\n", st, Zym2ResultAsString(st));
        return st;
    }
    switch (state) {
        // Several states share a text: 0 and 2 both mean that nobody is logged in, 1 and 3 both
        // mean a CU.
        case 0:
        case 2:
            std::printf("\n\tNo user has logged-in");
            break;
        case 1:
        case 3:
            std::printf("\n\tCU has logged-in");
            break;
        case 4:
            std::printf("\n\tCO has logged-in");
            break;
        case 5:
            std::printf("\n\tAU has logged-in");
            break;
        case 7:
            std::printf("\n\t Default CO has logged in");
            break;
        // An unlisted state is printed with its number but does not fail the command, which still
        // returns 0.
        default:
            std::printf("\n\tinvalid state %d\n", static_cast<int>(state));
            break;
    }
    return 0;
}

StatusCode listUsers(int argc, char **) {
    if (argc > 2) {
        print_no_arguments("\n\tThis command doesn't expect any arguments",
                           "\n\tlistUsers lists all users of the current partition");
        return 0;
    }
    uint32_t total = 0, remaining = 0;
    // Passes no entry buffer and a null request, so this call can only bring back the counts.
    StatusCode st = shell_sdk.list_users(session_handle, 0, nullptr, &total, &remaining, nullptr);
    // A count without room for the entries may come back as "buffer too
    // small" with the count: that is the answer asked for.
    if (st == kInfoBufferTooSmall) st = 0;
    if (st != 0) {
        std::printf("\n\tZym3ListUsers returned: 0x%02x \n\n\t%s\n", st, Zym2ResultAsString(st));
        return st;
    }
    std::printf("\n\tNumber of users found: %d\n\n", static_cast<int>(total));
    // The sum is done in size_t so that a huge total cannot wrap in 32 bits. The extra page leaves
    // room if the last call returns a full page, and keeps the size above zero for an empty list.
    // A total of 450 gives room for 650 entries.
    const size_t room = size_t{total} + kUsersPerPage;
    uint8_t *entries = static_cast<uint8_t *>(std::calloc(room, kUserEntryLen));
    if (!entries) critical_out_of_memory();
    size_t received = 0;
    uint32_t start = 0;
    while (received < total) {
        // Asks for a full page or for what is left: a total of 450 is fetched as 200, 200 and 50.
        const uint32_t asked = total - received > kUsersPerPage
                                   ? kUsersPerPage
                                   : static_cast<uint32_t>(total - received);
        uint32_t count = asked;
        st = shell_sdk.list_users(
            session_handle, start,
            reinterpret_cast<UserListEntry *>(entries + received * kUserEntryLen), &count,
            &remaining, nullptr);
        // A failed page ends the loop but not the command: the rows received so far are still
        // printed and st is returned at the end.
        if (st != 0) break;
        // A page without an entry would ask for the same page for ever.
        if (count == 0) break;
        // A reported count above the request is cut to it, so received cannot pass total and the
        // next write stays within the buffer.
        received += count < asked ? count : asked;
        // The next call starts from the user ID in the first word of the last entry received.
        // After 200 entries that is entry 199, at byte 8756.
        start = be32(entries + (received - 1) * kUserEntryLen);
        // Nothing is left on the HSM's side, so the loop ends even if fewer users arrived than
        // were counted.
        if (remaining == 0) break;
    }
    std::printf(
        "\tIndex\t    User ID    \tUser Type\tUser Name\t\t\t   MofnPubKey\t "
        "LoginFailureCnt\t 2FA\n");
    for (size_t i = 0; i < received; ++i) print_user(i + 1, entries + i * kUserEntryLen);
    std::free(entries);
    print_result("Zym3ListUsers", st);
    return st;
}

}  // namespace keyutil

// Single HSM configuration values (228), the pre-generation cache (310,
// 311/312), node id (47), slave configuration (154) and policies (113, 114)
// with their names and the policy line printer. Stateless; the name tables
// are constant.
#include <cstdio>
#include <cstring>
#include <string>

#include "admin_internal.h"
#include "zym2_helpers.h"
#include "zym2_hsm_admin.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpSetConfig = 228;
constexpr uint16_t kOpSetPregen = 310;
constexpr uint16_t kOpPregenLength = 311;
constexpr uint16_t kOpPregenRead = 312;
constexpr uint16_t kOpSetNodeId = 47;
constexpr uint16_t kOpSlaveConfig = 154;
constexpr uint16_t kOpSetPolicy = 113;
constexpr uint16_t kOpGetPolicySet = 114;
constexpr uint32_t kPregenReply = 20;
constexpr uint32_t kPolicyHeader = 8;

// One accepted configuration type with its inclusive value range and the text printed when a value
// falls outside it.
struct ConfigRule {
    uint32_t type;
    uint32_t min, max;
    const char *message;
};

// This table is the whole list of accepted types; one without a row is refused before anything is
// sent. For type 6, the values 8 and 32 pass while 7 and 33 print the row's message.
constexpr ConfigRule kConfigRules[] = {
    {1, 1, 1, "ERROR: Only enabling the block delete user is supported"},
    {3, 1, 20, "ERROR: Invalid value to set maximum login failure count."},
    {6, 8, 32, "ERROR: Invalid value to set minimum password length."},
    {7, 100, 260, "ERROR: Invalid value for ECC pregen cache size."},
    {8, 0, 2, "ERROR: Invalid value to set cache replenish mode."},
    {9, 94, 240, "ERROR: Invalid value passed for SE completion wait timeout"},
};

constexpr const char *kUnknownPolicy = "UNKNOWN_POLICY";

// Names by the type's low byte; an empty slot is UNKNOWN_POLICY.
constexpr const char *kHsmPolicies[16] = {
    nullptr,
    "USE_NEW_ATTRIBUTES",
    "USE_EKCV",
    "INCLUDE_AOAC_IN_CAUTH",
    "PFS_WITH_STRONG_CRYPTO",
    "DISABLE_AOTAC_ROTATION",
    "DISABLE_POTAC_MASK_KEY_ROTATION",
    "DISABLE_INCLUDE_AOAC_IN_CAUTH",
    "AUTH_ZEROIZE",
    "HSM_POLICY_ENFORCE_PBKDF2",
    "HSM_POLICY_SPLIT_KEY",
    nullptr,
    "HSM_POLICY_ENABLE_3X_SUPPORT",
    "HSM_POLICY_ENFORCE_MCO_SIGN",
    "HSM_POLICY_ENFORCE_BACKUP_COMPLETENESS",
    "HSM_POLICY_HSM_LOCK",
};

// The position is the policy number, so an entry can't be removed or inserted without renaming
// those after it.
constexpr const char *kPcoPolicies[11] = {
    nullptr,
    "MGMT_LOGGING",
    "CRYPTO_LOGGING",
    "DROP_LOGS",
    "KEYWRAP_CONFIG",
    "BLOCK_DELETE_USER",
    "INCLUDE_AOAC_IN_CAUTH",
    "PFS_WITH_STRONG_CRYPTO",
    "RESERVED_FOR_DISABLE_UNIQUE_ID",
    "AWPAY_AUDIT_DATA_PROC",
    "MTLS_ENFORCE",
};

// N comes from the table itself, so the bound check follows its size. Type 0x205 has the low byte
// 5 and gives BLOCK_DELETE_USER in the PCO table; 0x20B gives 11, past its 11 entries, and so
// UNKNOWN_POLICY.
template <size_t N>
const char *name_in(const char *const (&table)[N], uint32_t type) {
    uint32_t low = type & 0xFF;
    return low < N && table[low] ? table[low] : kUnknownPolicy;
}

}  // namespace

extern "C" StatusCode Zym2SetHSMConfig(HsmConfigArgs *args) {
    if (!args) {
        std::printf("%s %d pArgs is null\n", "Zym2SetHSMConfig", __LINE__);
        return ZYM2_ERR_INVALID_INPUT;
    }
    const ConfigRule *rule = nullptr;
    for (const ConfigRule &r : kConfigRules)
        if (r.type == args->type) rule = &r;
    if (!rule) {
        std::printf("ERROR: Invalid config type %d recieved\n", static_cast<int>(args->type));
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (args->value < rule->min || args->value > rule->max) {
        std::printf("%s", rule->message);
        return ZYM2_ERR_INVALID_INPUT;
    }
    // The masked handle is written back into the caller's record, but not when one of the checks
    // above has refused the call.
    args->handle &= kHandleMask;
    uint8_t body[44], reply[kReplyLen] = {};
    Body b(body);
    b.handle(args->handle).u32(20, args->type).u32(24, args->value);
    return Request(kOpSetConfig, args->handle).in(b).out(reply, sizeof reply).send();
}

// Sends three inputs in a fixed order: the body with the handle, a 12-byte element that describes
// the template, and the template itself. The template is validated first, which also yields the
// count the element carries.
extern "C" StatusCode Zym2SetConfigPreGenCacheSize(PreGenCacheSetArgs *args) {
    if (!args || args->len == 0 || !args->tmpl) {
        std::printf("Args or contents of args are NULL");
        return ZYM2_ERR_INVALID_INPUT;
    }
    uint32_t count = 0;
    StatusCode rc = validate_config_pregen_cache_template(args->tmpl, args->len, &count);
    if (rc != ZYM2_SUCCESS) {
        std::printf("\n\tInvalid pregen config input template file");
        return rc;
    }
    args->handle &= kHandleMask;
    uint8_t body[52], element[12], reply[kReplyLen] = {};
    Body b(body);
    b.handle(args->handle);
    Body e(element);
    // The length includes the 12 bytes of this element: a 40-byte template is announced as 52.
    e.u32(4, count).u32(8, args->len + 12);
    return Request(kOpSetPregen, args->handle)
        .in(b)
        .in(e)
        .in(args->tmpl, args->len)
        .out(reply, sizeof reply)
        .send();
}

// Serves two steps. Without a buffer it asks for the length alone and returns it in len; with one
// it reads the template too. If the buffer is too small, len still receives the size needed, so
// the caller can enlarge it and call again.
extern "C" StatusCode Zym2GetConfigPreGenCacheSize(PreGenCacheGetArgs *args) {
    if (!args) return ZYM2_ERR_INVALID_INPUT;
    args->handle &= kHandleMask;
    uint8_t body[52], reply[kPregenReply] = {};
    Body b(body);
    b.handle(args->handle).u32(20, args->current ? 1 : 0);
    // The buffer pointer alone chooses between the length query and the read, whatever len says.
    Request req(args->buf ? kOpPregenRead : kOpPregenLength, args->handle);
    StatusCode rc = req.in(b).out(reply, sizeof reply).out_opt(args->buf, args->len).send();
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t needed = get_be32(reply + 16);
    // With a 100-byte buffer and 160 needed this is true, and the delivery check below is skipped
    // because the full template can't have arrived. A needed length of 0 is an empty template and
    // not an error.
    bool too_small = args->buf && needed != 0 && args->len < needed;
    // Within the buffer, the template is only what arrived of it.
    if (args->buf && !too_small &&
        !reported_fits("pre-generation template length", needed, args->len, req.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    // Replaces the buffer size the caller passed in, so a later call with the same record must set
    // len to the real size again.
    args->len = needed;
    return too_small ? kBufferTooSmall : ZYM2_SUCCESS;
}

extern "C" StatusCode Zym2SetNodeId(uint32_t handle, uint32_t node_id) {
    uint8_t body[24], reply[kReplyLen] = {};
    Body b(body);
    b.handle(handle).u32(20, node_id);
    return Request(kOpSetNodeId, handle).in(b).out(reply, sizeof reply).send();
}

extern "C" StatusCode Zym2SetSlaveConfig(uint32_t handle, uint32_t value) {
    return Request(kOpSlaveConfig, handle)
        .param2(static_cast<uint16_t>(value))
        .no_reply_word()
        .send();
}

extern "C" StatusCode Zym2SetPolicy(PolicyUpdate *args) {
    if (!args || !args->policy) return ZYM2_ERR_INVALID_INPUT;
    const PolicyData *p = args->policy;
    uint8_t body[72];
    Body b(body);  // no session handle in this body
    // The two words fill the end of the 72-byte body; the policy data follows as a separate input.
    b.u32(64, p->first).u32(68, p->len);
    return Request(kOpSetPolicy, args->handle).in(b).in_opt(p->data, p->len).no_reply_word().send();
}

// Fetches the policy entries behind an 8-byte header that holds their count and total length, both
// 16-bit big-endian. Without a buffer the length check is skipped, and the call still returns
// count and len.
extern "C" StatusCode Zym2GetPolicySet(PolicySetQuery *args) {
    if (!args) return ZYM2_ERR_INVALID_INPUT;
    uint8_t header[kPolicyHeader] = {};
    Request req(kOpGetPolicySet, args->handle);
    StatusCode rc =
        req.out(header, sizeof header).out_opt(args->buf, args->len).no_reply_word().send();
    // The caller walks its buffer by the length: on success it must fit the
    // buffer and what arrived (a 183 carries the size needed).
    if (rc == ZYM2_SUCCESS && args->buf &&
        !reported_fits("policy set length", get_be16(header + 2), args->len, req.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    // The too-small answer fills the record too, while the call returns the error: the caller
    // learns the size to allocate. Other errors leave count and len alone.
    if (rc == ZYM2_SUCCESS || rc == ZYM2_HSM_RESPONSE_TOO_SMALL) {
        args->count = get_be16(header);
        args->len = get_be16(header + 2);
    }
    return rc;
}

// Looks at the low byte once the type is within 0x9FF, so 0x005 and 0x205 give the same name. The
// result points to a constant string that the caller must not free.
extern "C" const char *policyToString(uint32_t type) {
    return type <= 0x9FF ? name_in(kPcoPolicies, type) : kUnknownPolicy;
}

// Prints one policy on a line, and for a partition mask a further line per partition in use. The
// handle serves just to fetch those partitions. A null entry, or a kind other than 1 and 4 in a
// known group, prints nothing.
extern "C" void print_policy_str(const PolicyEntry *entry, uint32_t handle) {
    if (!entry) return;
    std::string name;
    // The high byte picks the group and the low byte the name: 0x009 is HSM_POLICY_ENFORCE_PBKDF2
    // in the HSM table, 0x209 is AWPAY_AUDIT_DATA_PROC in the PCO table.
    switch (entry->type >> 8) {
        case 0:
            name = std::string("MCO HSM Policy: ") + name_in(kHsmPolicies, entry->type);
            break;
        case 1:
            name = std::string("MCO Partitions Policy: ") +
                   ((entry->type & 0xFF) == 2 ? "Audit Policy" : kUnknownPolicy);
            break;
        case 2:
            name = std::string("PCO Policy: ") + name_in(kPcoPolicies, entry->type);
            break;
        default:
            std::printf("\n\tIgnoring invalid policy type : %d\n",
                        static_cast<int>(entry->type >> 8));
            return;
    }
    if (entry->kind == 1) {
        std::printf("\n\t%-50s [%3d%-10s %u", name.c_str(), static_cast<int>(entry->type), "]",
                    entry->value[0]);
        return;
    }
    if (entry->kind != 4) return;
    // The value is a big-endian word with one bit per partition index: the bytes 00 00 00 05 set
    // bits 0 and 2, so partitions 0 and 2 show 1 and the others 0.
    uint32_t mask = get_be32(entry->value);
    std::printf("\n\t%-50s [%3d%-10s 0x%08X", name.c_str(), static_cast<int>(entry->type), "]",
                mask);
    PartitionInfo parts[ZYM2_MAX_PARTITIONS];
    StatusCode rc = Zym2GetAllPartitionInfo(handle, parts, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    // The mask line is already out at this point, so a failure here loses the partition lines
    // alone.
    if (rc != ZYM2_SUCCESS) {
        std::printf("\nFailed to getAllPartitionInfo, error: 0x%X\n", rc);
        return;
    }
    // The bound is the mask's width, which keeps the shift below 32; the parts array needs at
    // least that many entries. Status 0 skips an entry, and strnlen stops at 16 in case a name
    // fills its field without a terminating zero.
    for (uint32_t i = 0; i < 32; ++i)
        if (parts[i].status != 0)
            std::printf("\n%54s %10u",
                        std::string(parts[i].name, strnlen(parts[i].name, 16)).c_str(),
                        (mask >> i) & 1);
}

// Exported transport and service entry points: the checks every build
// shares, then the linked build's implementation (sdk_backend).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "byte_order.h"

namespace {

// Fills five consecutive bytes from `at`, one per version part, so the caller must have that much
// room.
void put_own_version(uint8_t *at) {
    at[0] = ZYM2_SDK_VERSION_MAJOR;
    at[1] = ZYM2_SDK_VERSION_MINOR;
    at[2] = ZYM2_SDK_VERSION_BUILD;
    at[3] = ZYM2_SDK_VERSION_PATCH;
    at[4] = ZYM2_SDK_VERSION_TAG;
}

}  // namespace

extern "C" const char *zym2_sdk_build_name(void) { return sdk_backend.name; }

extern "C" StatusCode kxm_amberward_cli_send_daemon(void *block, uint32_t call_type,
                                                    uint32_t nonblocking,
                                                    PendingCallback callback, void *aux) {
    return sdk_backend.send(block, call_type, nonblocking, callback, aux);
}

// Only the low byte of `node` reaches the backend: 0x102 goes on as 2.
extern "C" StatusCode kxm_amberward_cli_send_daemon_new(ApiRequest *req, uint32_t node) {
    if (!req) return ZYM2_ERR_INVALID_INPUT;
    return sdk_backend.send_key_handle(req, static_cast<uint8_t>(node), nullptr);
}

extern "C" StatusCode Zym2GetAuditUDD(AuditUddRecord *rec) {
    if (!rec) return ZYM2_ERR_INVALID_INPUT;
    return sdk_backend.get_audit_udd(rec);
}

extern "C" StatusCode Zym2SetAuditUDD(AuditUddRecord *rec) {
    if (!rec) return ZYM2_ERR_INVALID_INPUT;
    // An over-long record is refused here, before the backend sees it, whereas create_AuditUDD_tlv
    // cuts one to the limit instead.
    if (rec->length > AUDIT_UDD_MAX) {
        std::printf("%s:%d Invalid UDD length %d", __func__, __LINE__,
                    static_cast<int>(rec->length));
        return ZYM2_ERR_INVALID_INPUT;
    }
    return sdk_backend.set_audit_udd(rec);
}

extern "C" StatusCode Zym2GetPEK(uint8_t *pek) {
    if (!pek) return ZYM2_ERR_INVALID_INPUT;
    return sdk_backend.get_pek(pek);
}

extern "C" StatusCode Zym2GetPEK2(uint8_t *pek, uint32_t len) {
    // The length is only checked, not passed on: get_pek receives just the pointer, as it does
    // from Zym2GetPEK.
    if (!pek || len != 32) return ZYM2_ERR_INVALID_INPUT;
    return sdk_backend.get_pek(pek);
}

extern "C" StatusCode Zym2GetClusterInfo(ClusterServerList *list) {
    if (!list) return ZYM2_ERR_INVALID_INPUT;
    return sdk_backend.get_cluster_info(list);
}

extern "C" StatusCode get_peer_version_new_dev(uint8_t *block, uint32_t dev) {
    if (!block) return ZYM2_ERR_INVALID_INPUT;
    // Takes up bytes 8 to 12, so the block must hold at least 13 bytes; they are set before the
    // backend call and overwrite what the caller had there.
    put_own_version(block + 8);
    return sdk_backend.peer_version(block, dev);
}

extern "C" StatusCode get_peer_version_new(uint8_t *block) {
    return get_peer_version_new_dev(block, 0);
}

extern "C" StatusCode get_version_new(uint8_t *block) { return get_peer_version_new(block); }

extern "C" StatusCode get_version_dev_new(uint8_t *block, uint32_t dev) {
    return get_peer_version_new_dev(block, dev);
}

// The older layout carries only the major and minor version, in bytes 2 and 3; bytes 0 and 1 reach
// the backend as the caller left them.
extern "C" StatusCode get_peer_version(uint8_t *buf) {
    if (!buf) return ZYM2_ERR_INVALID_INPUT;
    buf[2] = ZYM2_SDK_VERSION_MAJOR;
    buf[3] = ZYM2_SDK_VERSION_MINOR;
    return sdk_backend.peer_version_old(buf);
}

extern "C" StatusCode get_version(uint8_t *buf) { return get_peer_version(buf); }

// Returns the size of the new buffer, or -1 with *out untouched. On success the caller owns *out
// and releases it with free().
extern "C" int create_AuditUDD_tlv(const AuditUddRecord *rec, uint8_t **out) {
    if (!rec || !out) return -1;
    // The SDK never stores more than 32 bytes; a longer length word is cut.
    uint32_t len = rec->length > AUDIT_UDD_MAX ? AUDIT_UDD_MAX : rec->length;
    // Zeroed memory matters: bytes 4 to 7 and the four after the trailer are never written below.
    // With 5 data bytes the buffer has 25: first word 21 (the size less that word), second word 5,
    // data at 12 to 16, trailer at 17 to 20, zeros at 21 to 24.
    auto *tlv = static_cast<uint8_t *>(std::calloc(1, len + 20));
    if (!tlv) {
        std::printf("Memory allocation failed.");
        return -1;
    }
    put_be32(tlv, len + 16);
    put_be32(tlv + 8, len);
    std::memcpy(tlv + 12, rec->data, len);
    static const uint8_t kTrailer[4] = {0xDE, 0xAD, 0xDE, 0xAD};
    std::memcpy(tlv + 12 + len, kTrailer, 4);
    *out = tlv;
    return static_cast<int>(len + 20);
}

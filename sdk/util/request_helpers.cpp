// Request-side helpers: inserting the caller's audit data in front of a
// request's inputs, receiving an exact byte count from a socket, and telling
// signing and decrypting crypto opcodes apart. Touch only their arguments
// and the calling thread's own audit record.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "zym2_helpers.h"

namespace {

// RSA requests (majors 2 and 4): the minor operation and the padding mode
// in param2 decide whether the private key is used.
bool rsa_uses_private_key(uint32_t opcode, uint16_t p) {
    uint32_t minor = (opcode >> 8) & 0x7F;
    if (((opcode >> 8) & 0x77) == 0 && p == 0) return true;
    if (minor > 4 && minor != 8) return false;
    uint32_t mode = p & 3;
    uint32_t flag = (minor == 0 || minor == 8) ? (p >> 15) & 1 : 0;
    if (mode == 1 || mode == 2) return (minor >= 1 && minor <= 4) || flag == 0;
    return minor == 3 || minor == 4 || flag == 1;
}

}  // namespace

extern "C" StatusCode insert_extra_info_in_request_buffer(ApiRequest *req, uint8_t **block) {
    if (!req || !block) return ZYM2_HSM_UNCLASSIFIED;
    if (req->req_class == REQ_CLASS_CLUSTER_SM) return ZYM2_SUCCESS;
    if (req->n_in >= ZYM2_MAX_BUFFERS) {
        std::printf("No place for extra info in the buffer.");
        return ZYM2_HSM_UNCLASSIFIED;
    }
    if (req->req_class == REQ_CLASS_E2E_RECORD) return ZYM2_HSM_UNCLASSIFIED;
    AuditUddRecord rec{};
    StatusCode rc = Zym2GetAuditUDD(&rec);
    if (rc != ZYM2_SUCCESS) return rc;
    uint8_t *tlv = nullptr;
    int size = create_AuditUDD_tlv(&rec, &tlv);
    if (size < 0) return ZYM2_HSM_UNCLASSIFIED;
    // The data length field is 16 bits: a request that cannot carry the block
    // is refused rather than sent with a wrapped length.
    if (req->dlen + static_cast<uint32_t>(size) > 0xFFFF) {
        std::free(tlv);
        std::printf("No place for extra info in the buffer.");
        return ZYM2_HSM_UNCLASSIFIED;
    }
    if (g_audit_udd.clear_on_use) g_audit_udd = AuditUddRecord{};
    for (uint32_t i = req->n_in; i > 0; --i) {
        req->in_ptr[i] = req->in_ptr[i - 1];
        req->in_size[i] = req->in_size[i - 1];
        req->in_used[i] = req->in_used[i - 1];
    }
    req->in_ptr[0] = tlv;
    req->in_size[0] = static_cast<uint32_t>(size);
    req->in_used[0] = static_cast<uint32_t>(size);
    req->dlen = static_cast<uint16_t>(req->dlen + size);
    req->extra_info = 1;
    ++req->n_in;
    *block = tlv;
    return ZYM2_SUCCESS;
}

extern "C" int read_conn_data(int sock, void *buf, uint32_t len) {
    if (!buf) {
        std::printf("Null parameters are passed");
        return -1;
    }
    auto *p = static_cast<uint8_t *>(buf);
    uint32_t got = 0;
    while (got < len) {
        ssize_t n = recv(sock, p + got, len - got, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            std::printf("recv function failed");
            return -1;
        }
        got += static_cast<uint32_t>(n);
    }
    return static_cast<int>(got);
}

extern "C" bool is_sign_decrypt_opcode(uint32_t opcode, uint16_t param1, uint16_t param2) {
    uint32_t major = opcode & 0x7F;
    uint32_t minor = (opcode >> 8) & 0x7F;
    switch (major) {
        case 2:
        case 4:
            return rsa_uses_private_key(opcode, param2);
        case 7:
            return param2 == 7 || (param1 & 1) == 0;
        case 14:
            return (minor & 0x0F) == 7 || (minor & 0x0F) == 9;
        case 24:
            return (opcode & 0x1FF) == 0x118;
        case 30:
            return (minor >> 4) == 6;
        default:
            return false;
    }
}

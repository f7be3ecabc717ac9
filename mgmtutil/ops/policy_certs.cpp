// Policies, certificates and their effect on end-to-end mode. The policy
// set is walked only inside what the HSM filled and the buffer holds.
#include <cstdio>
#include <vector>

#include "client_helpers.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "sessions.h"
#include "zym2_certs.h"
#include "zym2_hsm_admin.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// kOwnerCert and kPartitionCert are separate bits because storeCertCommand gathers them in
// cert_flags, where 4 | 8 = 12 means both have been stored. kPartitionTa is compared as a whole
// value instead.
constexpr uint32_t kPolicyAbsent = 178, kPartitionTa = 128, kOwnerCert = 4, kPartitionCert = 8,
                   kPolicyCertsNoServer = 129;
// An entry's head is two big-endian words, the policy id and the length of the value that follows,
// hence 8 bytes.
constexpr size_t kPolicyBufLen = 4096, kPolicyEntryHead = 8;

}  // namespace

// Fetches the whole policy set in one call and scans it for the id. *value is written only when 0
// is returned; an SDK failure comes back as its own code, a malformed set as kOutOfBounds.
int getPolicyValue(uint32_t session_handle, uint32_t policy_id, uint32_t *value) {
    if (!value) return static_cast<int>(kBadBuffers);
    std::vector<uint8_t> buf(kPolicyBufLen);
    PolicySetQuery q{session_handle, 0, static_cast<uint16_t>(kPolicyBufLen), buf.data()};
    uint32_t rc = Zym2GetPolicySet(&q);
    if (rc != 0) return static_cast<int>(rc);
    // The stated length is cut to the buffer size, so the walk stays inside buf even if the answer
    // claims more than 4096 bytes.
    const size_t end = q.len < kPolicyBufLen ? q.len : kPolicyBufLen;
    size_t at = 0;
    for (uint32_t i = 0; i < q.count; ++i) {
        // at never passes end, so the subtraction cannot wrap. With end 12 and at 9, only 3 bytes
        // remain and the 8-byte head is refused before it is read.
        if (end - at < kPolicyEntryHead) return static_cast<int>(kOutOfBounds);
        uint32_t id = get_be32(&buf[at]), len = get_be32(&buf[at + 4]);
        at += kPolicyEntryHead;
        // Comparing with the remaining bytes, not adding len to at, keeps a huge len from
        // overflowing the check.
        if (len > end - at) return static_cast<int>(kOutOfBounds);
        if (id == policy_id) {
            if (len == 1) {
                *value = buf[at];
                return 0;
            }
            // Values come as one byte or as a big-endian word; a match of another length counts as
            // absent.
            if (len == 4) {
                *value = get_be32(&buf[at]);
                return 0;
            }
            return static_cast<int>(kPolicyAbsent);
        }
        at += len;
    }
    return static_cast<int>(kPolicyAbsent);
}

// Prints only on failure; success is silent.
int getCertCommand(ServerConn *s, uint32_t type, uint8_t *buf, uint32_t *len, uint32_t slot,
                   uint32_t *version) {
    select_server(s);
    uint32_t rc = Zym2GetCert2(s->session_handle, type, buf, len, slot, version);
    if (rc != 0) std::printf("getCert failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int getCertReqCommand(ServerConn *s, uint32_t subject, uint8_t *buf, uint32_t *len) {
    select_server(s);
    uint32_t rc = Zym2GetCertReq(s->session_handle, subject, buf, len);
    if (rc != 0) std::printf("getCertReq failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int removeCertCommand(ServerConn *s, uint32_t type, uint32_t slot, int single) {
    select_server(s);
    uint32_t rc = Zym2RemoveCert(s->session_handle, type, slot);
    if (rc != 0)
        print_failed(single, s, "removeCert", Zym2ResultAsString(rc));
    else
        print_success(single, s, "removeCert");
    return static_cast<int>(rc);
}

int storeCertCommand(ServerConn *s, uint32_t type, const uint8_t *cert, uint32_t len, uint32_t slot,
                     uint32_t version, int single) {
    select_server(s);
    uint32_t rc = Zym2StoreCert2(s->session_handle, type, cert, len, slot, version);
    if (rc != 0) {
        print_failed(single, s, "storeCert", Zym2ResultAsString(rc));
        return static_cast<int>(rc);
    }
    print_success(single, s, "storeCert");
    // This type takes no part in the end-to-end decision, so it leaves before cert_flags is
    // touched.
    if (type == kPartitionTa) return 0;
    s->cert_flags |= type;
    const uint32_t both = kOwnerCert | kPartitionCert;
    // Storing type 4 and then type 8 takes the flags from 4 to 12, and the second store opens the
    // encrypted session if the server is still in limited mode.
    if (s->limited_mode && (s->cert_flags & both) == both) {
        // The certificate is already stored here, so a failed session is only printed and the
        // command still returns 0.
        if (openEncryptedSession(s) == 0)
            std::printf("E2E enabled on server %d(%s)\n", s->id, server_host(s));
        else
            std::printf("enabled_e2e failed on server %d(%s)\n", s->id, server_host(s));
    }
    return 0;
}

int rotateCert_on_node(ServerConn *s, int single, uint16_t subject, const uint8_t *owner_cert,
                       uint32_t owner_len, const uint8_t *partition_cert, uint32_t partition_len,
                       const uint8_t *signature, uint32_t signature_len, uint32_t mechanism) {
    // The null test comes first because the next check reads s->connected and prints the server's
    // id.
    if (!s) {
        std::printf("rotateCert failed: Invalid server\n");
        return static_cast<int>(kPolicyCertsNoServer);
    }
    if (!s->connected) {
        std::printf("Server %d(%s) is disconnected\n", s->id, server_host(s));
        return static_cast<int>(kPolicyCertsNoServer);
    }
    select_server(s);
    uint32_t rc = Zym2RotateCert(s->session_handle, subject, owner_cert, owner_len, partition_cert,
                                 partition_len, signature, signature_len, mechanism);
    if (rc != 0)
        print_failed(single, s, "rotateCert", Zym2ResultAsString(rc));
    else
        print_success(single, s, "rotateCert");
    return static_cast<int>(rc);
}

}  // namespace amberw

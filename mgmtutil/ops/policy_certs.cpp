// Policies, certificates and their effect on end-to-end mode. The policy
// set is walked only inside what the HSM filled and the buffer holds.
#include <cstdio>
#include <vector>

#include "client_helpers.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "zym2_certs.h"
#include "zym2_hsm_admin.h"

namespace amberw {

namespace {

constexpr uint32_t kPolicyAbsent = 178;
constexpr size_t kPolicyBufLen = 4096, kPolicyEntryHead = 8;

}  // namespace

int getPolicyValue(uint32_t session_handle, uint32_t policy_id, uint32_t *value) {
    if (!value) return static_cast<int>(kBadBuffers);
    std::vector<uint8_t> buf(kPolicyBufLen);
    PolicySetQuery q{session_handle, 0, static_cast<uint16_t>(kPolicyBufLen), buf.data()};
    uint32_t rc = Zym2GetPolicySet(&q);
    if (rc != 0) return static_cast<int>(rc);
    const size_t end = q.len < kPolicyBufLen ? q.len : kPolicyBufLen;
    size_t at = 0;
    for (uint32_t i = 0; i < q.count; ++i) {
        if (end - at < kPolicyEntryHead) return static_cast<int>(kOutOfBounds);
        uint32_t id = get_be32(&buf[at]), len = get_be32(&buf[at + 4]);
        at += kPolicyEntryHead;
        if (len > end - at) return static_cast<int>(kOutOfBounds);
        if (id == policy_id) {
            if (len == 1) {
                *value = buf[at];
                return 0;
            }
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

int getCertCommand(ServerConn *s, uint32_t type, uint8_t *buf, uint32_t *len, uint32_t slot,
                   uint32_t *version) {
    select_server(s);
    uint32_t rc = Zym2GetCert2(s->session_handle, type, buf, len, slot, version);
    if (rc != 0) std::printf("getCert failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

}  // namespace amberw

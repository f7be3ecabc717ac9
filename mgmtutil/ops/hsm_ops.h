// Operations that administer one HSM server and its partition: the PEK and
// KEK exchanges with their device files, initialisation and zeroisation,
// HSM information, policies, configuration, node id, M values,
// certificates, KBK slots, the pre-generated key cache and the Secure
// Machine application. Shell thread; each exchange under the server's mutex.
#ifndef AMBERW_HSM_OPS_H
#define AMBERW_HSM_OPS_H

#include <cstdint>

#include "server_conn.h"

namespace amberw {

// The device's PEK file to the server's handshake key and to the HSM (raw
// class 249, not answered).
int send_pek_to_server(ServerConn *s);

// One value of the HSM policy set: a byte or a 32-bit word; 178 when the id
// is absent or its value has another length. The caller selected the server.
int getPolicyValue(uint32_t session_handle, uint32_t policy_id, uint32_t *value);
int getCertCommand(ServerConn *s, uint32_t type, uint8_t *buf, uint32_t *len, uint32_t slot,
                   uint32_t *version);

}  // namespace amberw

#endif

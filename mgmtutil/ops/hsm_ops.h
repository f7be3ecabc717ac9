// Operations that administer one HSM server and its partition: the PEK and
// KEK exchanges with their device files, initialisation and zeroisation,
// HSM information, policies, configuration, node id, M values,
// certificates, KBK slots, the pre-generated key cache and the Secure
// Machine application. Shell thread; each exchange under the server's mutex.
#ifndef AMBERW_HSM_OPS_H
#define AMBERW_HSM_OPS_H

#include <cstdint>

#include "server_conn.h"
#include "zym2_board_config.h"
#include "zym2_hsm_admin.h"
#include "zym2_images.h"

struct SmAppCtrlArgs;

namespace amberw {

constexpr size_t kHsmInfoLen = 712;

int zeroizeHSMCommand(ServerConn *s);
// Initialises the HSM with the SDK's record (the SDK adds the session
// handle and the default group password); on success the server and its
// cluster entry take the node id.
int initHSMCommand(ServerConn *s, const HsmInitConfig *cfg, uint32_t node_id);
void update_nodeid_in_cluster(const ServerConn *s, uint32_t node_id);
int initHSMDoneCommand(ServerConn *s);
// HSM information (712 bytes) into info_out when given.
int getHSMInfoCommand(ServerConn *s, uint8_t *info_out);
// Reads hsm_info once per connection.
int getServerHSMInfo(ServerConn *s);
int set_node_id(ServerConn *s, uint32_t node_id);
int set_m_value(ServerConn *s, uint32_t service, uint32_t m_value);
int get_m_value(ServerConn *s, uint32_t service, uint32_t *m_value);
int setHSMConfigInfo(ServerConn *s, HsmConfigArgs *args);
int setPolicyInfo(ServerConn *s, PolicyUpdate *args);
int getPolicyInfo(ServerConn *s, PolicySetQuery *args);

// The PEK exchange: a new RSA-2048 key pair in the device folder, the HSM's
// nonce under it, the PEK derived by both ends into the device's PEK file
// and pushed to the server.
int genPEKCommand(ServerConn *s);
// The KEK exchange by the partition's method (RSA or EC secp521r1) into
// the device's KEK file.
int generatekekCommand(ServerConn *s);

// The device's PEK file to the server's handshake key and to the HSM (raw
// class 249, not answered).
int send_pek_to_server(ServerConn *s);

// One value of the HSM policy set: a byte or a 32-bit word; 178 when the id
// is absent or its value has another length. The caller selected the server.
int getPolicyValue(uint32_t session_handle, uint32_t policy_id, uint32_t *value);
int getCertCommand(ServerConn *s, uint32_t type, uint8_t *buf, uint32_t *len, uint32_t slot,
                   uint32_t *version);
int getCertReqCommand(ServerConn *s, uint32_t subject, uint8_t *buf, uint32_t *len);
int removeCertCommand(ServerConn *s, uint32_t type, uint32_t slot, int single);
// Stores a certificate; once the partition owner's (4) and the partition's
// (8) are stored on a server in limited mode, its session goes end to end.
int storeCertCommand(ServerConn *s, uint32_t type, const uint8_t *cert, uint32_t len, uint32_t slot,
                     uint32_t version, int single);
int rotateCert_on_node(ServerConn *s, int single, uint16_t subject, const uint8_t *owner_cert,
                       uint32_t owner_len, const uint8_t *partition_cert, uint32_t partition_len,
                       const uint8_t *signature, uint32_t signature_len, uint32_t mechanism);

int listKBKSlotsCommand(ServerConn *s);
int setKBKPrimaryCommand(ServerConn *s);
int getConfigPreGenCacheSize_on_node(ServerConn *s, const char *out_file, int single);
int setConfigPreGenCacheSize_on_node(ServerConn *s, const char *curve_file, int single);
int getPreGenCacheSize_on_node(ServerConn *s, int single);
int smAppUpdate(ServerConn *s, SmAppUpdateArgs *args, int single);
int smAppCtrl(ServerConn *s, SmAppCtrlArgs *args, int single);
int smAppDelete_Command(ServerConn *s, int single);
int smAppDiagInfo_Command(ServerConn *s, const char *log_file, int single);

}  // namespace amberw

#endif

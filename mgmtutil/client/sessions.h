// Sessions on a server's partition and the choice between end-to-end mode
// and the unencrypted limited-commands mode; logout, which reconnects.
// Shell thread; each exchange under the server's mutex.
#ifndef AMBERW_SESSIONS_H
#define AMBERW_SESSIONS_H

#include <cstdint>

#include "server_conn.h"

namespace amberw {

extern int g_fips_state;
extern int g_awpay_state;

int login_hsm(ServerConn *s);
int init_to_hsm(ServerConn *s);
int appInitCommand(ServerConn *s);
int openSessionCommand(ServerConn *s);
int closeSessionCommand(ServerConn *s);
int AuthorizeSession(ServerConn *s, uint32_t value, int use_e2e);
int getPartitionInfo(ServerConn *s, const char *name, void *info_out);
int kstMgmtFindCert(ServerConn *s, uint32_t cert_type);

void set_server_encrypted_state(ServerConn *s);
int set_encrypted_state(ServerConn *s);
int openEncryptedSession(ServerConn *s);
int encryptSessionCommand(ServerConn *s);
int unencryptSessionCommand(ServerConn *s);
int logoutHSMCommand(ServerConn *s);
int is_ldap_mode_enabled();

// 1 when the server's requests go end to end now.
int server_uses_e2e(const ServerConn *s);

}  // namespace amberw

#endif

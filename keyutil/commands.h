// The command handlers: each takes the word count and the argument vector
// (slot 1 the command word, options from slot 2) and returns its status.
#ifndef KEYUTIL_COMMANDS_H
#define KEYUTIL_COMMANDS_H

#include "zym2_status.h"

namespace keyutil {

using CommandHandler = StatusCode (*)(int argc, char **argv);

// HSM, partition and user information.
StatusCode getHSMInfo(int argc, char **argv);
StatusCode getPartitionInfo(int argc, char **argv);
StatusCode loginStatus(int argc, char **argv);
StatusCode listUsers(int argc, char **argv);
// Login and logout.
StatusCode login(int argc, char **argv);
StatusCode logout(int argc, char **argv);
// Certificates, status texts, contexts, user authorization.
StatusCode getCert(int argc, char **argv);
StatusCode Error2String(int argc, char **argv);
StatusCode allocContext(int argc, char **argv);
StatusCode freeContext(int argc, char **argv);
StatusCode authUser(int argc, char **argv);
// The audit user-defined data.
StatusCode setAuditUDD(int argc, char **argv);
StatusCode getAuditUDD(int argc, char **argv);
// Quorum tokens.
StatusCode getToken(int argc, char **argv);
StatusCode approveToken(int argc, char **argv);
StatusCode listTokens(int argc, char **argv);
StatusCode delToken(int argc, char **argv);
// Generate and wrap in one request.
StatusCode atomicGenAndWrapSymKey(int argc, char **argv);
StatusCode atomicGenAndWrapASymKey(int argc, char **argv);
// Signatures and derivation.
StatusCode deriveSymKey(int argc, char **argv);
StatusCode sign(int argc, char **argv);
StatusCode verify(int argc, char **argv);

// Key pairs and public keys.
StatusCode listECCCurveIds(int argc, char **argv);
StatusCode importPubKey(int argc, char **argv);
StatusCode exportPubKey(int argc, char **argv);

// Symmetric key import and export.
StatusCode imSymKey(int argc, char **argv);
StatusCode exSymKey(int argc, char **argv);

}  // namespace keyutil

#endif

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

// Private and symmetric key import and export.
StatusCode importPrivateKey(int argc, char **argv);
StatusCode exportPrivateKey(int argc, char **argv);
StatusCode imSymKey(int argc, char **argv);
StatusCode exSymKey(int argc, char **argv);

// Handle-reference key files.
StatusCode getKestrixPrivKey(int argc, char **argv);
StatusCode IsValidKeyHandlefile(int argc, char **argv);
// Wrap and unwrap through wrapped-key files.
StatusCode wrapKey(int argc, char **argv);
StatusCode unWrapKey(int argc, char **argv);
// Key-size unwrap and host-buffer AES wrap.
StatusCode unWrapKeyWithSize(int argc, char **argv);
StatusCode aesWrapUnwrap(int argc, char **argv);
StatusCode aesUnwrapPkcs5Buffer(int argc, char **argv);
// Key generation.
StatusCode genSymKey(int argc, char **argv);
StatusCode genPBEKey(int argc, char **argv);
StatusCode splitKey(int argc, char **argv);
StatusCode genParkingKey(int argc, char **argv);
// Key pairs and public keys.
StatusCode genRSAKeyPair(int argc, char **argv);
StatusCode genDSAKeyPair(int argc, char **argv);
StatusCode genECCKeyPair(int argc, char **argv);
StatusCode createPublicKey(int argc, char **argv);
StatusCode listECCCurveIds(int argc, char **argv);
StatusCode importPubKey(int argc, char **argv);
StatusCode exportPubKey(int argc, char **argv);
// Finding, describing and deleting keys.
StatusCode findKey(int argc, char **argv);
StatusCode findSingleKey(int argc, char **argv);
StatusCode getKeyInfo(int argc, char **argv);
StatusCode deleteKey(int argc, char **argv);
// Masked and parked objects.
StatusCode extractMaskedObject(int argc, char **argv);
StatusCode insertMaskedObject(int argc, char **argv);
StatusCode parkObject(int argc, char **argv);
StatusCode unparkObject(int argc, char **argv);
// Attributes.
StatusCode getAttribute(int argc, char **argv);
StatusCode listAttributes(int argc, char **argv);
StatusCode setAttribute(int argc, char **argv);

}  // namespace keyutil

#endif

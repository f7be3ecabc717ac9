// Operations on the users of one server's partition: login, create,
// change password (with the smart card's second factor), delete, disable,
// unlock, list, rename, information, attributes, user hashes, and the
// crypto officer's challenge and unlock. Shell thread.
#ifndef AMBERW_USER_OPS_H
#define AMBERW_USER_OPS_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "server_conn.h"
#include "zym2_users.h"

namespace amberw {

constexpr size_t kHsmRsaPubKeyLen = 512;

// "CU" 1, "CO" 2, "PO"/"preCO"/"PRECO" 6, "AU" 5; 0 for another word.
uint32_t user_type_code(const char *word);

// An RSA-2048 public key of a PEM file as the 512-byte key block (modulus,
// then the exponent right-aligned); the key goes to *key for the caller to
// free. 0; -1 unreadable file; 255 not RSA or not 2048 bits; 253 memory.
int convert_rsa_pem_to_bytes(const char *pem_path, uint8_t out[kHsmRsaPubKeyLen], EVP_PKEY **key);
// 1 when `sig` (256 bytes) is the key's PKCS#1 v1.5 SHA-256 signature.
int verify_sc_signature(const uint8_t *data, size_t len, const uint8_t *sig, EVP_PKEY *key);

int loginHSMCommand(ServerConn *s, const char *type, const char *name, const char *password,
                    const char *factor);
int createUserCommand(ServerConn *s, const char *type, const char *name, const char *password,
                      const char *factor, const char *sc_pubkey_file, int special_types,
                      const char *attr_file);
int change_passwd(ServerConn *s, const char *type, const char *name, uint32_t name_len,
                  const char *password, uint32_t password_len, const char *factor,
                  const char *sc_pubkey_file, int eidas);
int deleteUserCommand(ServerConn *s, const char *type, const char *name);
int disableUserAccessCommand(ServerConn *s, const char *name);
int unlockUserCommand(ServerConn *s, const char *name, uint32_t user_type);
int listUsersCommand(ServerConn *s, uint32_t start, UserListEntry *entries, uint32_t *count,
                     uint32_t *total);
int rename_pco(ServerConn *s, RenamePcoArgs *args, int single);
int getUserInfo_command(ServerConn *s, const char *name, const char *dump_file, int single);
int setUserAttributes_command(ServerConn *s, const char *name, const uint8_t *tmpl,
                              uint32_t tmpl_len, int single);
int dump_user_hash_to_file(const uint8_t *hash, const char *path, uint32_t hash_type, int single);
int getUserHash_command(ServerConn *s, uint32_t hash_type, const char *path, int single);
int getSingleUserHash_command(ServerConn *s, uint32_t user_id, uint32_t hash_type, const char *path,
                              int single);
int getChallenge_on_node(ServerConn *s, const char *co_name, const char *challenge_path,
                         const char *signature_path, int single);
int unlockCO_on_node(ServerConn *s, const char *co_name, const char *signature_file, int single);

}  // namespace amberw

#endif

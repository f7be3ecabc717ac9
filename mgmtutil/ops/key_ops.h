// Operations on the key objects of one server and across the cluster's
// servers: find all keys (with the key hash), the key-diff map, attributes,
// share, owner, key information, masked objects, and the partition's fixed
// key-backup key. Shell thread.
#ifndef AMBERW_KEY_OPS_H
#define AMBERW_KEY_OPS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "server_conn.h"

namespace amberw {

constexpr uint32_t kKeyPage = 900;

// "(o,t,s)" letters of a key's flag byte; "" without flags.
std::string key_flag_text(uint8_t flags);

int findAllKeysCommand(ServerConn *s, uint32_t user_id, const char *out_file);
int findAllKeysWithHashCommand(ServerConn *s, uint32_t user_id, const char *out_file);
int do_findallkeys(ServerConn *s, uint32_t user_id, const char *out_file, int with_hash);
int getKeyHashCommand(ServerConn *s, uint32_t hash_type, uint8_t *hash);
int getKeyInfoCommand(ServerConn *s, uint64_t key, uint32_t *sessions, uint8_t *session_count,
                      uint16_t *users, uint8_t *user_count, uint8_t *manage_m, uint8_t *use_m);
// The attribute (512: all of them) in a new buffer the caller frees.
int getAttributeCommand(ServerConn *s, uint64_t key, uint32_t attr, uint8_t **buf, uint32_t *len);
int setAttributeCommand(ServerConn *s, uint64_t key, uint32_t attr, const uint8_t *value,
                        uint32_t len);
int shareKeyCommand(ServerConn *s, uint64_t key, uint8_t share, const uint16_t *users,
                    uint8_t count);
int modifyKeyOwnerCommand(ServerConn *s, uint64_t key, uint16_t owner, const uint8_t *users,
                          uint32_t len);
int extractMaskedKeyObject(ServerConn *s, uint64_t key, uint8_t *buf, uint32_t *len);
int extractMaskedUserObject(ServerConn *s, uint64_t user, uint8_t *buf, uint32_t *len);
int insertMaskedKeyObject(ServerConn *s, uint64_t *key, const uint8_t *obj, uint32_t len);
int insertMaskedUserObject(ServerConn *s, uint64_t *user, const uint8_t *obj, uint32_t len);
int extractMaskedKeyObjectWithUserInfo(ServerConn *s, uint64_t key, uint8_t *buf, uint32_t *len);
int insertMaskedKeyObjectWithUserInfo(ServerConn *s, uint64_t *key, const uint8_t *obj,
                                      uint32_t len);

// The server's keys of the user (flag bit 0 left out), at most 102,400,
// into buf; *count the number stored.
int get_node_keys(ServerConn *s, uint32_t user_id, uint64_t *buf, int32_t *count);
// The map's lines for the filled lists: the source's handles in order,
// each with the node ids of the servers (in slot order) holding it.
void write_key_diff(FILE *out, const ServerConn *source, const std::vector<ServerConn *> &servers);
int dump_key_sync_info(ServerConn *source, uint32_t user_id, const char *out_file);
int dump_key_sync_info_for_kh(ServerConn *source, uint64_t key, uint32_t user_id,
                              const char *out_file);

// The partition's fixed key-backup key from a file: already encrypted with
// the owner's signature (type 66), else under RSA-OAEP with the HSM
// certificate's key (type 35).
int store_fixed_key(ServerConn *s, const char *key_file, uint8_t primary, int encrypted,
                    const char *signature_file);

}  // namespace amberw

#endif

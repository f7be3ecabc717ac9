// Quorum (M of N) token requests of one server, built here and sent through
// the request channel: get, approve and delete tokens, register a user's
// quorum key, the token time-outs; the listing through the SDK and the
// SDK's printers. Shell thread.
#ifndef AMBERW_QUORUM_OPS_H
#define AMBERW_QUORUM_OPS_H

#include <cstdint>

#include "server_conn.h"

namespace amberw {

// Strides of the packed arrays: tokens and approvals follow each other without separators, so
// three tokens take 240 bytes.
constexpr uint32_t kTokenLen = 80, kApprovalLen = 289;

// token must have room for *len bytes on entry. The Api functions take an explicit handle, which
// need not be the one stored in s.
int getTokenApi(ServerConn *s, uint32_t handle, uint8_t service, uint64_t key, const char *user,
                uint8_t *token, uint32_t *len, uint32_t flags, int use_e2e);
// results needs approval_count slots. single may be null, and tokens may be null only with a count
// of 0.
int approveTokenApi(ServerConn *s, uint32_t handle, const uint8_t *single, uint16_t token_count,
                    const uint8_t *tokens, uint16_t approval_count, const uint8_t *approvals,
                    uint32_t *results, int use_e2e);
// len is a byte count, not a number of tokens.
int deleteTokenApi(ServerConn *s, uint32_t handle, const uint8_t *tokens, uint32_t len,
                   uint32_t flags, int use_e2e);
// key_block is read as 512 bytes and signature as 256, with no lengths passed.
int registerMofNKeyApi(ServerConn *s, uint32_t handle, uint32_t user_type, const char *name,
                       uint32_t name_len, const uint8_t *data, uint32_t data_len,
                       const uint8_t *key_block, const uint8_t *signature, const char *op_name,
                       int use_e2e);
int getTokenTimeoutApi(ServerConn *s, uint32_t handle, uint32_t *creation, uint32_t *approval,
                       int use_e2e);
// which says which of the two values applies.
int setTokenTimeoutApi(ServerConn *s, uint32_t handle, int32_t creation, int32_t approval,
                       uint32_t which, int use_e2e);
// buf receives the raw entries, *len their byte length and *count the word the server reports with
// them.
int listTokensApi(ServerConn *s, uint32_t handle, uint32_t start, uint8_t *buf, uint32_t *len,
                  uint32_t *count, int use_e2e);

// From here on the functions use the session handle held in s and return an error for a null s.
int getToken(ServerConn *s, uint32_t service, uint64_t key, const char *user, uint8_t *token,
             uint32_t *len, uint32_t flags);
int approveToken(ServerConn *s, const uint8_t *single, uint32_t token_count, const uint8_t *tokens,
                 uint32_t approval_count, const uint8_t *approvals, uint32_t *results);
int delToken(ServerConn *s, const uint8_t *tokens, uint32_t len, uint32_t flags);
// Shares its parameters with listTokensApi but goes through the SDK instead of a body built here.
int listTokens(ServerConn *s, uint32_t start, uint8_t *buf, uint32_t *len, uint32_t *count);
int registerMofnPubKey(ServerConn *s, uint32_t user_type, const char *name, uint32_t name_len,
                       const uint8_t *data, uint32_t data_len, const uint8_t *key_block,
                       const uint8_t *signature, const char *op_name);
int getTokenTimeout(ServerConn *s, uint32_t *creation, uint32_t *approval);
int setTokenTimeout(ServerConn *s, int32_t creation, int32_t approval, uint32_t which);

// The printers only pass their arguments on to the SDK and return nothing.
void printTokens(const uint8_t *token, uint32_t len);
void printTokenInfo2(const uint8_t *entries, uint32_t len, uint32_t count, uint32_t start);
void printTokenInfo(const uint8_t *entries, uint32_t len, uint32_t count);

}  // namespace amberw

#endif

// Backup, restore and cloning of a partition as the management utility
// drives them on its servers, and the certificate authentication they rest
// on (between two partitions, or a partition and the smart card). Shell
// thread only; each SDK call goes to the server the operation selected.
#ifndef AMBERW_BACKUP_OPS_H
#define AMBERW_BACKUP_OPS_H

#include <openssl/evp.h>

#include <cstdint>

#include "server_conn.h"

namespace amberw {

// Key-backup key mechanisms.
constexpr uint32_t kPreSharedKeys = 2, kCertAuthDerivedKey = 3, kPreSharedKeysWithCheck = 20,
                   kCertAuthDerivedKeyWithCheck = 30;
constexpr uint32_t kKbkBufferSize = 4096;
constexpr uint32_t kPolicyBackupCompleteness = 14;
constexpr uint32_t kCertFetchMax = 8192, kCertChainMax = 24576, kRandomSize = 64,
                   kCloneBlobMax = 2048;

// One certificate authentication between a source and a target: heap
// copies, freed and cleared by do_cert_auth_cleanup.
struct CertAuthExchange {
    uint8_t *src_chain = nullptr;
    uint32_t src_chain_len = 0;
    uint8_t *tgt_chain = nullptr;
    uint32_t tgt_chain_len = 0;
    uint8_t *src_random = nullptr;  // 64 bytes
    uint8_t *tgt_random = nullptr;  // 64 bytes
    uint8_t *tgt_kx = nullptr;
    uint32_t tgt_kx_len = 0;
    uint8_t *src_kx = nullptr;
    uint32_t src_kx_len = 0;
};

// The three clone stage blobs, freed and cleared by do_clone_cleanup.
struct CloneExchange {
    uint8_t *src_start = nullptr;
    uint32_t src_start_len = 0;
    uint8_t *tgt_start = nullptr;
    uint32_t tgt_start_len = 0;
    uint8_t *src_end = nullptr;
    uint32_t src_end_len = 0;
};

int backup_partition(ServerConn *s, const char *dir, uint32_t mechanism, const char *vendor_ekcv,
                     const char *mco_ekcv, const char *pco_ekcv, const char *cert_file,
                     int backup_au);
int backupPartition(ServerConn *s, const char *dir, uint32_t mechanism, uint8_t *kbk,
                    uint32_t *kbk_len, const char *vendor_ekcv, const char *mco_ekcv,
                    const char *pco_ekcv, const char *cert_file, int backup_au);
int backupUsers(EVP_MD_CTX *md, uint32_t handle, const char *dir, uint32_t type);
int import_kbk_to_host(uint8_t partition, uint32_t mechanism, uint32_t handle, uint8_t *kbk,
                       uint32_t *kbk_len);

int restore_partition(ServerConn *s, const char *dir, uint32_t mechanism, const char *vendor_ekcv,
                      const char *mco_ekcv, const char *pco_ekcv, uint32_t begin_flags,
                      int ignore_sanity, int ignore_session_key);
int restorePartition(ServerConn *s, const char *dir, uint32_t mechanism, const uint8_t *kbk,
                     uint32_t kbk_len, const char *vendor_ekcv, const char *mco_ekcv,
                     const char *pco_ekcv, uint32_t begin_flags, int ignore_sanity,
                     int ignore_session_key);
int restore_key_objects(uint32_t handle, const char *dir, const char *prefix, uint32_t count,
                        uint32_t options);
int export_kbk_from_host(uint8_t partition, const uint8_t *kbk, uint32_t kbk_len,
                         uint32_t mechanism, uint32_t handle);

int cloneCmd(ServerConn *s, uint32_t target_id);
int do_src_tgt_clone(ServerConn *s, ServerConn *t);
int do_certauth(ServerConn *s, ServerConn *t, CertAuthExchange *x);
int do_get_source_rnd(ServerConn *s, CertAuthExchange *x);
int do_validate_cert_on_tgt(ServerConn *t, CertAuthExchange *x);
int do_validate_cert_on_src(ServerConn *s, CertAuthExchange *x);
int do_target_key_exchange(ServerConn *t, CertAuthExchange *x);
void do_cert_auth_cleanup(CertAuthExchange *x);
int do_clone(ServerConn *s, ServerConn *t, CloneExchange *x);
int do_clone_src_start(ServerConn *s, CloneExchange *x);
int do_clone_tgt_start(ServerConn *t, CloneExchange *x);
int do_clone_src_end(ServerConn *s, CloneExchange *x);
int do_clone_tgt_end(ServerConn *t, CloneExchange *x);
void do_clone_cleanup(CloneExchange *x);

// Certificate authentication of the partition (source) with the smart card
// (target) inside the caller's card batch; with `get_kbk` the card's KBK
// comes back into kbk/kbk_len. 0 or 128.
int do_certauth_with_smartcard(ServerConn *s, uint8_t *kbk, uint32_t *kbk_len, int get_kbk);
int send_kbk_to_smartcard(const uint8_t *kbk, uint32_t len);

}  // namespace amberw

#endif

// The partition backup directory: its files (precursor, configuration,
// user, key and object files, "pek", "hash", "signature"), the running
// digest a backup hands the HSM, and the validation of a finished backup
// against the partition certificate. Every file read here is outside input
// and is held to its size limit before use. Shell thread only.
#ifndef AMBERW_BACKUP_DIR_H
#define AMBERW_BACKUP_DIR_H

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zym2_backup.h"

namespace amberw {

// Size limits of the directory's files.
constexpr uint32_t kPrecursorSize = 164, kConfigMax = 8000, kBackupFileMax = 8192, kHashMax = 120,
                   kSignatureSize = 256, kPekSize = 32, kMaxUserFiles = 1024;
constexpr size_t kBackupDirMax = 256, kBackupPathMax = 306;
constexpr uint32_t kUserCO = 2, kUserCU = 1, kUserAU = 5;
constexpr uint8_t kTrustAnchorClass = 3, kTrustAnchorIds[] = {13, 14};

// The file-name stem of a user type ("Crypto_officer_" ...), nullptr for
// any other type.
const char *user_file_stem(uint32_t type);

int SaveConfig(EVP_MD_CTX *md, const uint8_t *data, uint32_t len, const char *dir);
// `buf` holds kConfigMax bytes.
int ReadConfig(const char *dir, uint8_t *buf, uint32_t *len);

// Records 1..count of one type, numbered first_index + i. 0, or -1 after
// the reason (a file that cannot be written fails the call).
int SaveUserInfo(EVP_MD_CTX *md, const uint8_t *records, uint32_t record_size, uint32_t count,
                 uint32_t first_index, uint32_t type, const char *dir);
// One batch of a type's files from number *index + 1: *count records of
// *record_size bytes into buf (capacity bytes). *index becomes the last
// number read, or 0 when no number is left. 0 or -1.
int ReadUserInfo(uint32_t type, uint32_t *count, uint32_t capacity, uint8_t *buf, uint32_t *index,
                 uint32_t *record_size, const char *dir);

int SaveKeyInfo(EVP_MD_CTX *md, const char *dir, const uint8_t *data, uint32_t len, uint64_t handle,
                uint64_t counter);
int SaveObjectInfo(EVP_MD_CTX *md, const char *dir, uint8_t cls, uint8_t id, const uint8_t *data,
                   uint32_t len);
int ReadObjectInfo(const char *dir, uint8_t cls, uint8_t id, uint8_t *buf, uint32_t capacity,
                   uint32_t *len);
// The object file's path; false when it does not fit.
bool object_file_path(const char *dir, uint8_t cls, uint8_t id, std::string *path);

// The key files of dir (names beginning with `prefix`, "kbk" left out) as
// full paths in backup order. 0, 0x44400084 for a path that does not fit,
// or the directory's open error (-1).
int list_key_files(const char *dir, const char *prefix, std::vector<std::string> *paths);
// "precursor.data" of exactly 164 bytes; 0 or -1 after the message.
int read_backup_precursor(const char *dir, BackupPrecursor *p);
// "pek" of exactly 32 bytes; 0, the read status or -1 after the message.
int read_backup_pek(const char *dir, uint8_t pek[kPekSize]);

// The number of key file names in dir (0 for a directory that cannot be
// read).
uint32_t count_key_files(const char *dir, const char *prefix);

int updateBackupHash(const char *dir_slash, const char *name, EVP_MD_CTX *md);
int updateBackupHashWithUsers(const char *dir, EVP_MD_CTX *md);
int updateBackupHashWithKeys(const char *dir, EVP_MD_CTX *md);
int validateCompleteBackup(const char *dir, const char *cert_file);
int validateBackupSign(const char *cert_file, const uint8_t *digest, uint32_t digest_len,
                       const uint8_t *signature);

// A new SHA-256 context (nullptr after the Part's message); the caller
// frees it with EVP_MD_CTX_free.
EVP_MD_CTX *new_backup_digest();
// The digest feed: false on a digest failure, true for a null context.
bool feed_digest(EVP_MD_CTX *md, const uint8_t *data, size_t len);

}  // namespace amberw

#endif

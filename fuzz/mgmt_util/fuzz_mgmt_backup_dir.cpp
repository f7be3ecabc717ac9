// Fuzz target: the backup directory's readers over one generated directory
// per input. The input is a list of files, each {u8 name length; name; u16
// big-endian length; bytes} (names of letters, digits, '_' and '.', no
// path); they are written into a scratch directory and read back as a
// restore and a validation read them: the precursor, the configuration,
// every user type in batches, the key files in backup order, the objects,
// the hash, the PEK and the signature check against a fixed certificate.
// No reader may pass its limit or its buffer.
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup_dir.h"
#include "zym2_helpers.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The scratch directory and a self-signed RSA certificate in it.
struct Scratch {
    std::string dir, cert;
    Scratch() {
        char tmpl[] = "/tmp/aw-fuzz-backup-XXXXXX";
        char *root = mkdtemp(tmpl);
        check(root != nullptr);
        dir = std::string(root) + "/dir";
        cert = std::string(root) + "/cert.pem";
        check(mkdir(dir.c_str(), 0700) == 0);
        EVP_PKEY *key = EVP_RSA_gen(2048);
        X509 *x = X509_new();
        X509_set_version(x, 2);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        FILE *f = std::fopen(cert.c_str(), "w");
        check(f && PEM_write_X509(f, x) == 1);
        std::fclose(f);
        X509_free(x);
        EVP_PKEY_free(key);
    }
    void clear() const {
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                unlink((dir + "/" + e->d_name).c_str());
        if (d) closedir(d);
    }
};

bool name_ok(const std::string &n) {
    if (n.empty() || n == "." || n == "..") return false;
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return true;
}

void write_files(const Scratch &s, const uint8_t *data, size_t size) {
    size_t at = 0;
    while (at < size) {
        size_t name_len = data[at++];
        if (size - at < name_len + 2) return;
        std::string name(reinterpret_cast<const char *>(data + at), name_len);
        at += name_len;
        size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        if (name_ok(name)) {
            FILE *f = std::fopen((s.dir + "/" + name).c_str(), "wb");
            if (f) {
                std::fwrite(data + at, 1, len, f);
                std::fclose(f);
            }
        }
        at += len;
    }
}

void read_back(const Scratch &s) {
    const char *dir = s.dir.c_str();
    BackupPrecursor p;
    amberw::read_backup_precursor(dir, &p);
    std::vector<uint8_t> config(amberw::kConfigMax);
    uint32_t len = 0;
    if (amberw::ReadConfig(dir, config.data(), &len) == 0) check(len <= amberw::kConfigMax);
    std::vector<uint8_t> users(8000);
    for (uint32_t type : {amberw::kUserCO, amberw::kUserCU, amberw::kUserAU}) {
        uint32_t index = 0;
        for (int guard = 0; guard <= 1024; ++guard) {
            uint32_t count = 0, size = 0;
            if (amberw::ReadUserInfo(type, &count, 8000, users.data(), &index, &size, dir) != 0 ||
                count == 0)
                break;
            check(uint64_t{count} * size <= 8000 && size <= amberw::kBackupFileMax);
            if (index == 0) break;
        }
    }
    std::vector<std::string> keys;
    if (amberw::list_key_files(dir, "key_", &keys) == 0) {
        std::vector<uint8_t> buf(amberw::kBackupFileMax);
        for (size_t i = 0; i < keys.size(); ++i) {
            check(keys[i].find("/kbk") == std::string::npos);
            if (i) {
                const char *a = keys[i - 1].c_str(), *b = keys[i].c_str();
                check(cmpstring_nodeid(&a, &b) <= 0);
            }
            uint32_t n = 0;
            if (read_file(keys[i].c_str(), buf.data(), amberw::kBackupFileMax, &n) == 0)
                check(n <= amberw::kBackupFileMax);
        }
    }
    std::vector<uint8_t> object(amberw::kBackupFileMax);
    for (uint8_t id : amberw::kTrustAnchorIds)
        amberw::ReadObjectInfo(dir, amberw::kTrustAnchorClass, id, object.data(),
                               amberw::kBackupFileMax, &len);
    uint8_t hash[amberw::kHashMax];
    uint32_t hash_len = sizeof hash;
    if (ReadHash(dir, hash, &hash_len, 0, 0) == 0) check(hash_len <= amberw::kHashMax);
    uint8_t pek[amberw::kPekSize];
    amberw::read_backup_pek(dir, pek);
    amberw::validateCompleteBackup(dir, s.cert.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    static const Scratch scratch;
    scratch.clear();
    write_files(scratch, data, size);
    read_back(scratch);
    return 0;
}

// The quorum approval flow. Its files keep their fixed names in a folder
// others may write to ("/tmp"), so the files it writes are made afresh
// (never through a planted link) and the files it reads must be this
// user's own regular files; the signature is made in-process.
#include "quorum_flow.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "perf_settings.h"
#include "run_setup.h"
#include "zym2_users.h"

namespace perftool {

namespace {

constexpr uint8_t kKeyUseService = 5;
constexpr uint32_t kTokenBuffer = 2560;
constexpr uint32_t kTokenFlags = 4;

// A new file only this user can read, created where nothing stood (a
// name left behind, link or not, is removed first): -1 on failure.
int create_fresh(const std::string &path) {
    ::unlink(path.c_str());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool write_all(int fd, const uint8_t *data, size_t n, size_t *written) {
    *written = 0;
    while (*written < n) {
        ssize_t w = ::write(fd, data + *written, n - *written);
        if (w <= 0) return false;
        *written += static_cast<size_t>(w);
    }
    return true;
}

// The SHA-256 signature "openssl dgst -sha256 -sign" makes of `data` with
// the PEM private key at `key_path`.
bool sign_token(const std::string &key_path, const std::vector<uint8_t> &data,
                const std::string &sig_path) {
    FILE *kf = open_owned_file(key_path.c_str(), true);
    if (!kf) return false;
    EVP_PKEY *key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    if (!key) return false;
    std::vector<uint8_t> sig;
    size_t sig_len = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, nullptr, &sig_len, data.data(), data.size()) == 1;
    if (ok) {
        sig.resize(sig_len);
        ok = EVP_DigestSign(md, sig.data(), &sig_len, data.data(), data.size()) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (!ok) return false;
    int fd = create_fresh(sig_path);
    if (fd < 0) return false;
    size_t written;
    ok = write_all(fd, sig.data(), sig_len, &written);
    return ::close(fd) == 0 && ok;
}

}  // namespace

void quorum_flow(const char *dir, uint64_t private_key) {
    const std::string folder(dir);
    const std::string token_path = folder + "/t_service5";
    const uint32_t session = settings().main_session_handle;
    int fd = create_fresh(token_path);
    if (fd < 0) {
        say("failed to open the file %s\n", token_path.c_str());
        throw ProgramEnd{1};
    }
    std::vector<uint8_t> token(kTokenBuffer);
    uint32_t len = kTokenBuffer;
    StatusCode st = Zym2GetToken(session, kKeyUseService, private_key, settings().pUserName,
                                 token.data(), &len, kTokenFlags);
    say("\n\tZym2GetToken returned: 0x%02x %s%s\n", st, st == 0 ? ": " : "\n\n\t",
        Zym2ResultAsString(st));
    if (st != 0) {
        ::close(fd);
        line("getToken failed");
        throw ProgramEnd{1};
    }
    if (len > kTokenBuffer) len = kTokenBuffer;
    token.resize(len);
    size_t written;
    if (!write_all(fd, token.data(), len, &written))
        say("coudn't write all token info, %zu byte written of %u\n", written, len);
    Zym2PrintToken(token.data(), len, 0);
    ::close(fd);
    if (!sign_token(folder + "/mofn-pkey.key", token, folder + "/t1.sign")) {
        line("MofN sign failed");
        throw ProgramEnd{1};
    }
    const std::string template_path = folder + "/t_service5.t";
    const char *approve_args[] = {"pacerate", "approveToken", "-af", template_path.c_str()};
    if (int32_t rc = approveToken(4, approve_args, session))
        say("\n\tapproveToken returned: 0x%08x\n", static_cast<uint32_t>(rc));
    const char *list_args[] = {"pacerate", "listTokens"};
    listTokens(2, list_args, session);
}

}  // namespace perftool

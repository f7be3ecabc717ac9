// The crypto officer's unlock by challenge: the HSM's challenge and its
// signature into files (per server in the two directories when not
// single), then the owner's signature of it back, after which the server's
// session is restricted to the officer's password change.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "ops_common.h"
#include "user_ops.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Fetches a challenge and its signature for a named officer into two files, and later sends a
// signature file back to unlock that officer. Both functions check their arguments, put the name
// into a zeroed request, make one SDK call on the server's session and report through the shared
// printers. Local failures return -1 and a failed call returns its own code. The two share no
// state but the server record, whose flags change after a successful unlock.
constexpr size_t kCoNameMax = 32, kPathMax = 256, kSigBuf = 512, kChallengeAt = 16,
                 kChallengeLen = 176;
constexpr uint32_t kBadLength = 0x44400084;
constexpr uint8_t kRestricted = 2;

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

// "getChallenge failed: ERROR: <what>" in either form.
void challenge_error(int single, const ServerConn *s, const char *what) {
    // A longer message is cut to fit by snprintf, not written past the end.
    char text[kPathMax * 2];
    std::snprintf(text, sizeof text, "ERROR: %s", what);
    print_failed(single, s, "getChallenge", text);
}

// The flush makes a full disk show up here as a failure; the File deleter ignores what fclose
// returns, so an error first met at closing would go unseen.
bool write_all(FILE *f, const uint8_t *p, size_t n) {
    return std::fwrite(p, 1, n, f) == n && std::fflush(f) == 0;
}

}  // namespace

int getChallenge_on_node(ServerConn *s, const char *co_name, const char *challenge_path,
                         const char *signature_path, int single) {
    select_server(s);
    // The null tests come first because strnlen must not be given a null pointer. A name may have
    // exactly 32 characters, while a path may have at most 255, which leaves room for its
    // terminator.
    if (!co_name || !challenge_path || !signature_path ||
        strnlen(co_name, kCoNameMax + 1) > kCoNameMax ||
        strnlen(challenge_path, kPathMax) >= kPathMax ||
        strnlen(signature_path, kPathMax) >= kPathMax) {
        print_failed(single, s, "getChallenge", Zym2ResultAsString(kBadLength));
        return -1;
    }
    std::unique_ptr<uint8_t[]> sig(new (std::nothrow) uint8_t[kSigBuf]());
    if (!sig) {
        char text[128];
        std::snprintf(text, sizeof text, "ERROR: %s", std::strerror(ENOMEM));
        print_failed(single, s, "getChallenge", text);
        return -1;
    }
    char challenge_file[kPathMax * 2], signature_file[kPathMax * 2];
    if (single) {
        std::snprintf(challenge_file, sizeof challenge_file, "%s", challenge_path);
        std::snprintf(signature_file, sizeof signature_file, "%s", signature_path);
    } else {
        // The arrays become plain pointers inside the tuple, so sizeof file would give a pointer's
        // size; the limit is therefore passed as kPathMax. With the directory "/tmp/c" and server
        // id 3 the names become "/tmp/c/challenge_node_3" and "/tmp/c/signature_node_3".
        for (auto [file, dir, stem] :
             {std::make_tuple(challenge_file, challenge_path, "/challenge_node_"),
              std::make_tuple(signature_file, signature_path, "/signature_node_")}) {
            int n = std::snprintf(file, kPathMax, "%s%s%d", dir, stem, s->id);
            // snprintf returns the length it wanted to write, so 256 or more means a cut name. A
            // directory of 240 characters plus the 16 of the stem and one digit makes 257 and is
            // refused before the HSM is asked.
            if (n < 0 || n >= static_cast<int>(kPathMax)) {
                std::printf(
                    "getChallenge failed on server %d(%s): ERROR: Failed to create file "
                    "\"%s\"\n",
                    s->id, server_host(s), file);
                return -1;
            }
        }
    }
    CoChallengeRequest req{};
    std::memcpy(req.data, co_name, strnlen(co_name, kCoNameMax));
    // This length is the capacity of the signature buffer, not the length of the name.
    req.data_len = kSigBuf;
    CoChallengeReply reply{};
    uint32_t rc = ZymGetChallengeCO(s->session_handle, &req, &reply, sig.get());
    // The length is the HSM's: it may not name more than the buffer holds.
    if (rc == 0 && reply.len > kSigBuf) rc = kOutOfBounds;
    // Covers a failed call and the length error set just above alike, so neither case touches the
    // files.
    if (rc != 0) {
        print_failed(single, s, "getChallenge", Zym2ResultAsString(rc));
        return static_cast<int>(rc);
    }
    char text[kPathMax * 2 + 64];
    // The files are opened after the HSM has answered because "w+" empties an existing file: a
    // refused request leaves earlier results in place.
    File cf(std::fopen(challenge_file, "w+"), std::fclose);
    if (!cf) {
        std::snprintf(text, sizeof text, "Failed to open file \"%s\"", challenge_file);
        challenge_error(single, s, text);
        return -1;
    }
    File sf(std::fopen(signature_file, "w+"), std::fclose);
    if (!sf) {
        std::snprintf(text, sizeof text, "Failed to open file \"%s\"", signature_file);
        challenge_error(single, s, text);
        return -1;
    }
    // The challenge is a fixed slice of the reply, bytes 16 to 191, while the signature has the
    // length the reply states.
    if (!write_all(cf.get(), reply.data + kChallengeAt, kChallengeLen)) {
        challenge_error(single, s, "Failed to write challenge file");
        return -1;
    }
    if (!write_all(sf.get(), sig.get(), reply.len)) {
        challenge_error(single, s, "Failed to write signature file");
        return -1;
    }
    print_success(single, s, "getChallenge");
    return 0;
}

int unlockCO_on_node(ServerConn *s, const char *co_name, const char *signature_file, int single) {
    select_server(s);
    if (!co_name || strnlen(co_name, kCoNameMax + 1) > kCoNameMax) {
        std::printf("unlockCO failed: Failed to copy CO name\n");
        return -1;
    }
    // A null path gives a null File, handled by the same test as a failed open; unique_ptr does
    // not call fclose on null.
    File f(signature_file ? std::fopen(signature_file, "rb") : nullptr, std::fclose);
    if (!f) {
        std::printf("unlockCO failed: Failed to open signature file\n");
        return -1;
    }
    struct stat st;
    // A file of exactly 512 bytes passes. A longer one is refused here, since the read below would
    // otherwise take its first 512 bytes as the signature.
    if (fstat(fileno(f.get()), &st) != 0 || st.st_size > static_cast<off_t>(kSigBuf)) {
        std::printf("unlockCO failed: Invalid signature file\n");
        return -1;
    }
    uint8_t sig[kSigBuf];
    size_t got = std::fread(sig, 1, sizeof sig, f.get());
    // An empty file passes the size test and ends here, as does a read that fails at once.
    if (got == 0) {
        std::printf("unlockCO failed: Failed to read signature from file\n");
        return -1;
    }
    CoUnlockRequest req{};
    std::memcpy(req.data, co_name, strnlen(co_name, kCoNameMax));
    // Here the length is that of the signature read. It is at most 512, so the cast to 16 bits
    // loses nothing.
    req.data_len = static_cast<uint16_t>(got);
    uint32_t rc = ZymUnlockCO(s->session_handle, &req, sig);
    if (rc != 0) {
        print_failed(single, s, "unlockCO", Zym2ResultAsString(rc));
        return static_cast<int>(rc);
    }
    print_success(single, s, "unlockCO");
    // Set after the HSM has accepted the unlock, and with OR so that the other flag bits stay:
    // flags of 1 become 3.
    s->flags |= kRestricted;
    std::printf("Server %d session in restricted mode\n\n", s->id);
    return 0;
}

}  // namespace amberw

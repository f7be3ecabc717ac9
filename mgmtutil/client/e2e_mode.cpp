// Mode selection after bring-up (end to end when the partition's
// certificates allow it, else limited commands), the end-to-end session
// set-up over the request channel, and logout with its reconnect.
#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "client_helpers.h"
#include "e2e_layer.h"
#include "request_channel.h"
#include "server_table.h"
#include "sessions.h"
#include "zym2_sessions.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Chooses how a connected server is used and carries out the switch. set_encrypted_state begins in
// limited mode and, when the partition's state and certificates allow it, calls
// openEncryptedSession. That prepares the handle, closes a plain session and sends the init
// message before encryptSessionCommand exchanges the handshake flights; the order matters because
// AuthorizeSession needs the session id that init returned. The outcome lives in the ServerConn,
// in e2e, limited_mode, session_handle and sess. If init or the handshake fails, the handle is
// freed.
constexpr int kSetupTimeoutMs = 120000, kBodyTimeoutMs = 0;
constexpr size_t kMsgBuffer = 16000, kHeader = sizeof(DaemonMsgHeader), kInitBody = 108;
constexpr uint32_t kOwnerCertMode = 4, kPartitionCert = 8, kMutualLogoutOk = 139;

// The 16-bit length is enough for the callers here: the init body has 108 bytes and a flight is
// smaller than kMsgBuffer, 16000.
Bytes setup_message(uint8_t cls, const uint8_t *body, size_t len) {
    return raw_message(cls, body, static_cast<uint16_t>(len), 0, 1);
}

// One set-up exchange under the server's mutex: the message out, the
// answer's header in and, when `body` is given and the status is 0, its
// body. 0, a transport error, or 1 when the header came short.
int setup_exchange(ServerConn *s, const Bytes &msg, DaemonMsgHeader *h, Bytes *body,
                   int body_timeout_ms) {
    // Held from the write to the last read, so that a ping from the keepalive thread, which
    // try-locks the same mutex, cannot come between a message and its answer.
    std::lock_guard<std::mutex> lock(s->mutex);
    int n = server_write(s, msg.data(), msg.size());
    if (n < 0) return n;
    if (static_cast<size_t>(n) != msg.size()) return -1;
    n = server_read_timeout(s, h, sizeof *h, kSetupTimeoutMs);
    if (n < 0) return n;
    // A refusal by the server also returns 0, with the status left in h, so callers must test both
    // the return value and h->status.
    if (h->status != 0 || !body) return 0;
    body->assign(h->in_len, 0);
    // An empty body is a success here. The callers catch it by length: send_init wants 4 bytes,
    // client_handshake returns -3 and e2e_server_finish_msg wants its exact size.
    if (h->in_len == 0) return 0;
    n = server_read_timeout(s, body->data(), body->size(), body_timeout_ms);
    return n < 0 ? n : 0;
}

void print_and_clear_ssl_errors() {
    ERR_print_errors_fp(stdout);
    ERR_clear_error();
}

// Freed and cleared under one lock, so that a thread holding the mutex does not find a pointer to
// a deleted handle.
void drop_handle(ServerConn *s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    e2e_encryption_cleanup_resources(s->e2e);
    s->e2e = nullptr;
}

int send_init(ServerConn *s) {
    uint8_t body[kInitBody] = {};
    uint8_t app[4];
    std::memcpy(app, &s->sess.app_id, 4);
    // Reverses the bytes of app_id: on a little-endian host 0x01020304 is sent as 01 02 03 04.
    for (int i = 0; i < 4; ++i) body[i] = app[3 - i];
    body[4] = 1;
    // After the 4 bytes of app_id and the 1, 103 bytes remain, so at most 102 characters of the
    // cipher list and a terminator go out.
    std::snprintf(reinterpret_cast<char *>(body + 5), kInitBody - 5, "%s", s->config->e2e_ciphers);
    s->e2e->init_sent = 1;
    DaemonMsgHeader h{};
    Bytes answer;
    int rc = setup_exchange(s, setup_message('K', body, sizeof body), &h, &answer, kSetupTimeoutMs);
    if (rc != 0) {
        std::printf("E2E Session failed: %s\n", result_to_string(rc));
        return rc;
    }
    if (h.status != 0) {
        std::printf("E2E Session failed: E2E_ENCRYPTION_INIT failed: %s\n",
                    Zym2ResultAsString(h.status));
        return -1;
    }
    if (answer.size() < 4) {
        std::printf("E2E Session failed: invalid response from server\n");
        return -1;
    }
    uint32_t handle = 0;
    std::memcpy(&handle, answer.data(), 4);
    // The same handle is kept in three places because later steps read different copies:
    // AuthorizeSession is given the one in e2e, while logout uses session_handle.
    s->e2e->session_id = handle;
    s->session_handle = handle;
    s->sess.session_id = handle;
    return 0;
}

}  // namespace

int is_ldap_mode_enabled() {
    return 0;
}

// A handle already exists while the handshake is still running, so its presence is not enough;
// active must be set too.
int server_uses_e2e(const ServerConn *s) {
    return s && s->config->e2e_enabled && s->e2e && s->e2e->active ? 1 : 0;
}

// An active end-to-end session is not stepped down: the call is refused and the mode stays.
// Calling it again in limited mode succeeds and changes nothing.
int unencryptSessionCommand(ServerConn *s) {
    if (s->limited_mode) return 0;
    if (s->e2e && s->e2e->active) {
        std::printf(
            "unencryptSession failed: cannot enable 'unencrypted' mode in 'E2E' mode, "
            "please relaunch the app\n");
        return -1;
    }
    s->limited_mode = 1;
    return 0;
}

// One else-if chain runs the handshake: the first flight goes out as 'C', the answer to it yields
// the second flight, sent as 'E', and the answer to that must be the finish flight. The first link
// that fails sets rc and drops to the shared exit, which prints the OpenSSL errors. The handle is
// left for the caller to drop.
int encryptSessionCommand(ServerConn *s) {
    if (!s->e2e) {
        std::printf("E2E not enabled in config file\n");
        return -1;
    }
    std::vector<uint8_t> flight(kMsgBuffer - kHeader);
    size_t len = 0;
    int rc = 0;
    DaemonMsgHeader h{};
    Bytes answer;
    if (client_handshake(s->e2e, nullptr, 0, flight.data(), flight.size(), &len) != 0) {
        std::printf("E2E failed: unable to establish ssl connection\n");
        rc = MGMT_ERR_SET_FD;
    } else if ((rc = setup_exchange(s, setup_message('C', flight.data(), len), &h, &answer,
                                    kSetupTimeoutMs)) != 0) {
        std::printf("E2E failed: %s\n", result_to_string(rc));
    } else if (h.status != 0) {
        std::printf("E2E handshake failed:%x\n", h.status);
        rc = -1;
    } else if (client_handshake(s->e2e, answer.data(), answer.size(), flight.data(), flight.size(),
                                &len) != 0) {
        std::printf("E2E failed: unable to establish ssl connection\n");
        rc = MGMT_ERR_SET_FD;
    } else if ((rc = setup_exchange(s, setup_message('E', flight.data(), len), &h, &answer,
                                    kBodyTimeoutMs)) != 0) {
        std::printf("E2E failed: E2E_SERVER_FINISH response failure: %s\n", result_to_string(rc));
    } else if (h.status != 0) {
        std::printf("E2E failed: handshake failed: %x\n", h.status);
        rc = -1;
    } else if (e2e_server_finish_msg(s->e2e, answer.data(), answer.size()) != 0) {
        std::printf("E2E failed: handshake failed\n");
        rc = -1;
    } else if ((rc = AuthorizeSession(s, s->e2e->session_id, 1)) == 0) {
        // e2e_server_finish_msg has already set active, so AuthorizeSession runs with the layer
        // switched on. Limited mode ends only once the session is authorized.
        s->e2e->active = 1;
        s->limited_mode = 0;
        return 0;
    }
    print_and_clear_ssl_errors();
    return rc;
}

int openEncryptedSession(ServerConn *s) {
    if (partition_fips_state(s) == 255) {
        std::printf("E2E Session failed: partition is in zeroize state, cannot do E2E\n");
        return -1;
    }
    if (!s->e2e) {
        if (!s->config->e2e_enabled) {
            std::printf("E2E Session failed: E2E is not enabled in config file\n");
            return -1;
        }
        s->e2e = setup_e2e_encryption(s, server_link_fd(s));
        if (!s->e2e) {
            ERR_clear_error();
            std::printf("E2E Session failed: E2E setup failed\n");
            return -1;
        }
    }
    if (s->e2e->active) return 0;
    // The init message brings a new session handle, so the current session is closed first. If
    // that fails, the old handle is forgotten and the set-up goes on.
    if (s->session_handle && closeSessionCommand(s) != 0) {
        std::printf("E2E Session failed: unable to close current Session\n");
        s->session_handle = 0;
    }
    // Only the local mark is cleared here; no logout is sent at this point.
    if (s->sess.logged_in) {
        std::printf("logging out\n");
        s->sess.logged_in = 0;
    }
    int rc = send_init(s);
    if (rc == 0) rc = encryptSessionCommand(s);
    // A half-finished handshake cannot be restarted on the same handle. When AuthorizeSession was
    // the step that failed, active is already set, and a handle left in place would make
    // server_uses_e2e answer yes.
    if (rc != 0) drop_handle(s);
    return rc;
}

// End to end is tried only if the partition is not zeroized, the owner certificate file exists
// locally and both certificates are found in the partition. Staying in limited mode is a normal
// outcome, so the result is 0 either way.
int set_encrypted_state(ServerConn *s) {
    unencryptSessionCommand(s);
    bool e2e = false;
    if (partition_fips_state(s) == 255) {
        // a zeroized partition runs in limited mode
    } else if (access(s->config->owner_cert_path, F_OK) != 0) {
        std::printf("%s,\npartition owner certificate not exist at given path\n",
                    s->config->owner_cert_path);
    } else if (kstMgmtFindCert(s, kOwnerCertMode) != 0) {
        std::printf("Unable to find Partition owner Cert in HSM\n");
        if (kstMgmtFindCert(s, kPartitionCert) != 0)
            std::printf("Unable to find Partition Cert in HSM\n");
        else
            s->cert_flags |= kPartitionCert;
    } else {
        // The search modes double as flag bits: with both certificates found, 4 and 8 are set,
        // together 12.
        s->cert_flags |= kOwnerCertMode;
        if (kstMgmtFindCert(s, kPartitionCert) != 0) {
            std::printf("Unable to find Partition Cert in HSM\n");
        } else {
            s->cert_flags |= kPartitionCert;
            e2e = true;
        }
    }
    if (e2e) {
        if (openEncryptedSession(s) == 0) {
            std::printf("\nE2E enabled on server %d(%s)\n", s->id, s->config->hostname);
            return 0;
        }
        std::printf("\nenabled_e2e failed on server %d(%s)\n", s->id, s->config->hostname);
    }
    std::printf(
        "\nServer %d(%s) is in unencrypted mode now...\nrunning in limited commands "
        "mode\n",
        s->id, s->config->hostname);
    return 0;
}

void set_server_encrypted_state(ServerConn *s) {
    if (!s) {
        std::fprintf(stderr, "\nError: %s: \nInvalid server connection\n\n",
                     "set_server_encrypted_state");
        return;
    }
    if (!s->connected) {
        std::printf("\nServer %d(%s) is not connected\n", s->id, s->config->hostname);
        return;
    }
    set_encrypted_state(s);
}

int logoutHSMCommand(ServerConn *s) {
    // Recorded before the link is torn down, because it decides below which mode is restored after
    // the reconnect.
    int use_e2e = s->config->e2e_enabled && s->e2e && !is_ldap_mode_enabled() && s->e2e->active;
    // Zym2LogoutHSM2 is given only the session handle, so the server and the mode are placed in
    // cmd_ctx beforehand.
    cmd_ctx.server = s;
    cmd_ctx.use_e2e = use_e2e;
    uint32_t rc = Zym2LogoutHSM2(s->session_handle);
    // With a client certificate and key configured, result 139 counts as a successful logout;
    // without them it is an error like other non-zero results.
    bool mutual = s->config->e2e_mutual_auth_cert_path[0] && s->config->e2e_mutual_auth_pkey[0];
    if (rc != 0 && !(rc == kMutualLogoutOk && mutual)) {
        std::printf("logoutHSM failed: %s\n", result_to_string(static_cast<int>(rc)));
        return static_cast<int>(rc);
    }
    s->sess.logged_in = 0;
    disconnect_server(s);
    s->sess.quiet_handshake = kQuietHandshake;
    int crc = connect_server(s, nullptr, nullptr);
    if (crc != 0) {
        std::printf("logoutHSM: unable to reconnect to server, please relaunch the util.\n");
        return crc;
    }
    // A failed return to end to end is printed, but the logout itself has succeeded and still
    // returns 0.
    if (use_e2e) {
        if (openEncryptedSession(s) != 0)
            std::printf("logoutHSM: enabled_e2e failed on server %d(%s)\n", s->id,
                        s->config->hostname);
    } else {
        unencryptSessionCommand(s);
    }
    return 0;
}

}  // namespace amberw

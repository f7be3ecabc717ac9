// Opening, one exchange over and closing of the smart-card utility's link.
// The listening socket exists only while a batch waits for its connection;
// the state below is the shell thread's.
#include "scard_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mgmt_config.h"
#include "scard_listener.h"
#include "zym2_helpers.h"
#include "zym3_helpers.h"

namespace amberw {

// Keeps one TCP or TLS connection to the card utility open for the length of a batch. The caller
// runs scard_first_command, then scard_init to listen and connect, then exchanges frames through
// transfer_scard_data_over_network, then scard_end_commands and scard_shutdown, in that order. The
// two flags carry the batch's state between those calls. While scard_ssl is null the frames travel
// over the bare socket; once it is set, they go through TLS.
SSL *scard_ssl = nullptr;
int scard_init_done = 0;
int scard_last_command = 0;

namespace {

// TLS ends before the socket closes because SSL_shutdown still writes to it. SSL_free does not
// close a descriptor given through SSL_set_fd, hence the separate close. Null and -1 mark what is
// already gone, so a second call does nothing.
void close_accepted() {
    if (scard_ssl) {
        SSL_shutdown(scard_ssl);
        SSL_free(scard_ssl);
        scard_ssl = nullptr;
    }
    if (scard_server_conn.fd >= 0) close(scard_server_conn.fd);
    scard_server_conn.fd = -1;
}

void close_listener() {
    if (scard_conn.fd >= 0) close(scard_conn.fd);
    scard_conn.fd = -1;
}

// Waits at most the link's wait for the accepted socket to turn readable.
bool wait_tls_hello(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, kScardWaitSeconds * 1000);
        if (n > 0) return true;
        if (n == 0) {
            std::printf("SSL handshake timeout occured\n");
            return false;
        }
        if (errno != EINTR) {
            std::printf("select failed : %d\n", errno);
            return false;
        }
    }
}

// Leaves scard_ssl set when a step fails; scard_init then goes through init_failed, which frees
// it.
bool accept_tls() {
    scard_ssl = SSL_new(scard_ssl_ctx);
    if (!scard_ssl || SSL_set_fd(scard_ssl, scard_server_conn.fd) != 1) {
        std::printf("SSL initialize failed\n");
        return false;
    }
    // Records carrying keys are decrypted in place: the TLS layer wipes its
    // buffers before it frees them.
    SSL_set_options(scard_ssl, SSL_OP_CLEANSE_PLAINTEXT);
    std::printf("Waiting on SSL handshake...\n");
    if (!wait_tls_hello(scard_server_conn.fd)) return false;
    if (SSL_accept(scard_ssl) != 1) {
        std::printf("SSL accept failed\n");
        return false;
    }
    return true;
}

// The accept closed the listener already; a batch that had finished
// leaves nothing open behind it.
int init_failed() {
    close_accepted();
    if (scard_last_command) {
        close_listener();
        scard_last_command = 0;
    }
    return static_cast<int>(kScardFailed);
}

bool read_whole(uint8_t *buf, size_t len) {
    if (!scard_ssl)
        return read_conn_data(scard_server_conn.fd, buf, static_cast<uint32_t>(len)) ==
               static_cast<int>(len);
    // A frame spans several TLS records: read until it is whole.
    size_t got = 0;
    while (got < len) {
        int n = SSL_read(scard_ssl, buf + got, static_cast<int>(len - got));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Unlike the read there is no loop: a send that takes only part of the frame counts as a failure.
// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end the
// process.
bool write_whole(const uint8_t *buf, size_t len) {
    int n = scard_ssl ? SSL_write(scard_ssl, buf, static_cast<int>(len))
                      : static_cast<int>(send(scard_server_conn.fd, buf, len, MSG_NOSIGNAL));
    return n == static_cast<int>(len);
}

// Builds the value byte by byte, so the host's byte order does not matter: bytes 0x80, 0, 0, 0
// give 128.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Clearing scard_init_done makes the next scard_init accept a new connection. Nothing is closed
// here.
void scard_first_command() {
    scard_init_done = 0;
    scard_last_command = 0;
}

void scard_end_commands() {
    scard_last_command = 1;
}

void scard_shutdown() {
    // Does nothing before scard_end_commands, so a shutdown between two commands of a batch keeps
    // the link. The end command needs the open connection and therefore goes out before the
    // closes.
    if (!scard_last_command || !scard_init_done) return;
    scard_init_done = 0;
    scard_send_end(0);
    close_accepted();
    close_listener();
    scard_last_command = 0;
}

int scard_init() {
    if (!conf.scard.enable) {
        std::printf("Error Scard is not enabled in conf\n");
        return static_cast<int>(kScardFailed);
    }
    // Later commands of the same batch reuse the link already agreed.
    if (scard_init_done) return 0;
    if (scard_conn.fd < 0) {
        std::printf("Starting server for Smart Card listening on port %d \n",
                    static_cast<int>(scard_conn.port));
        if (do_listen_sock(&scard_conn) != 0) {
            std::printf("Unable to start a listening sock for dual port server \n");
            return init_failed();
        }
    }
    std::printf("Waiting for client connection....\n");
    if (do_accept_with_timeout(&scard_conn, &scard_server_conn, kScardWaitSeconds) != 0)
        return init_failed();
    // Starts as a failure, so a failed accept_tls ends in the same cleanup as a failed hello.
    int rc = -1;
    if (scard_ssl_ctx) {
        if (accept_tls()) rc = do_scard_handshake(scard_ssl, 1, 1);
    } else {
        ScardPlainConn plain{scard_server_conn.fd};
        rc = do_scard_handshake(&plain, 1, 0);
    }
    if (rc != 0) {
        std::printf("Failed to complete handshake with smart card util\n");
        return init_failed();
    }
    std::printf("Handshake completed with smard card util\n");
    scard_init_done = 1;
    return 0;
}

int transfer_scard_data_over_network(const ScardFrameBuf *request, ScardFrameBuf *answer) {
    if (!request) {
        std::printf("Invalid input to transfer_scard_data_over_network\n");
        return static_cast<int>(kScardFailed);
    }
    if (!write_whole(request->bytes, kScardFrameSize)) {
        std::printf("Scard connection write failed\n");
        return static_cast<int>(kScardFailed);
    }
    // A null answer means the command expects no reply, and nothing is read.
    if (!answer) return 0;
    if (!read_whole(answer->bytes, kScardFrameSize)) {
        std::printf("Scard connection read failed\n");
        return static_cast<int>(kScardFailed);
    }
    // The first word of an answer is its status; anything but 0 fails the call, though the answer
    // stays filled in.
    if (le32(answer->bytes) != 0) {
        std::printf("Failed SmartCard operation over network\n");
        return static_cast<int>(kScardFailed);
    }
    return 0;
}

}  // namespace amberw

// The handshake on a fresh link: version exchange, then the server
// information that names the partition, the node and the password key.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client_helpers.h"
#include "request_channel.h"
#include "server_table.h"
#include "startup.h"

namespace amberw {

namespace {

// Runs two raw exchanges on a link already marked connected, since server_do_op refuses any other,
// and returns 0 or 1. The first swaps versions; the second fills partition_name, node_id and
// handshake_key in the server record. Each exchange takes the server's mutex by itself, so the
// caller must not hold it.
constexpr int kHandshakeTimeoutMs = 5000;
constexpr size_t kServerInfoMin = 56, kClientValueLen = 48;

uint64_t client_value(int fd) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    uint64_t now_us =
        static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    // Mixes the descriptor and process id with the time in microseconds: descriptor 5 and process
    // 4096 give 4101 before the XOR.
    return (static_cast<uint64_t>(fd) | static_cast<uint64_t>(getpid())) ^ now_us;
}

}  // namespace

int serverHandShakeCommand(ServerConn *s) {
    const uint8_t own[8] = {2, 9, 7, 2, 0, 0, 0, 0};
    Bytes msg = raw_message(kRawVersion, own, sizeof own), body;
    int rc = server_do_op(s, msg.data(), kModeRaw, 0, static_cast<uint32_t>(msg.size()), &body,
                          kRawVersion, 0, kHandshakeTimeoutMs, nullptr);
    if (!body.empty() && s->sess.quiet_handshake != kQuietHandshake) {
        uint8_t peer[5] = {};
        // At most five bytes are copied; those a shorter answer lacks stay zero.
        std::memcpy(peer, body.data(), body.size() < 5 ? body.size() : 5);
        char theirs[64], ours[64];
        std::printf("Received server version : %s, SDK version: %s\n",
                    get_version_string(peer, theirs), get_version_string(own, ours));
    }
    // Cleared before the result is tested, so the quiet mark covers one handshake even if that one
    // fails.
    s->sess.quiet_handshake = 0;
    if (rc != 0) {
        std::printf("server handshake failed for %s(%d): %s\n", s->config->hostname, s->id,
                    result_to_string(rc));
        return 1;
    }
    uint8_t request[kClientValueLen] = {};
    uint64_t value = client_value(server_link_fd(s));
    std::memcpy(request, &value, sizeof value);
    msg = raw_message(kRawServerInfo, request, sizeof request);
    rc = server_do_op(s, msg.data(), kModeRaw, 0, static_cast<uint32_t>(msg.size()), &body,
                      kRawServerInfo, 0, kHandshakeTimeoutMs, nullptr);
    if (rc != 0) {
        std::printf("server handshake failed for %s(%d): %s\n", s->config->hostname, s->id,
                    result_to_string(rc));
        return 1;
    }
    // An empty answer is accepted and leaves the partition name, node and key as they were.
    if (body.empty()) return 0;
    // A short answer would be read past its end: it fails the handshake.
    if (body.size() < kServerInfoMin) {
        std::printf("server handshake failed for %s(%d): %s\n", s->config->hostname, s->id,
                    result_to_string(-1));
        return 1;
    }
    // The fields end at byte 56, which is kServerInfoMin: name at 0 to 15, node at 16 to 19, four
    // bytes skipped, key at 24 to 55. The name's last byte is overwritten to end the text.
    std::memcpy(s->partition_name, body.data(), 16);
    s->partition_name[15] = 0;
    std::memcpy(&s->node_id, body.data() + 16, 4);
    std::memcpy(s->handshake_key, body.data() + 24, 32);
    return 0;
}

}  // namespace amberw

// An application of the SDK's client build for the Secure Machine's
// end-to-end tests: it registers, opens one session, prints "app <handle>",
// "session <handle>" and "ready", then runs commands read line by line and
// prints one line for each:
//   hs <node_resp_len> <data_len> <count>   handshake with every node
//   sr <flag> <mask> <count> <node_resp_len> <data_len>   send/receive
//   cl <count>                              clean-up on every node
//   quit                                    leaves without a clean-up
// Each answer line is "<cmd> <result> <entries> <version>" followed by one
// "node:status:length:offset:SM status" per entry of the reply block.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "sdk_app_start.h"
#include "zym2_api.h"
#include "zym2_init.h"
#include "zym2_sessions.h"
#include "zym2_sm.h"

namespace {

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// `data` is the data area (the answers behind the block), when the call
// leaves it with the caller.
void print_block(const char *cmd, StatusCode rc, const SmReplyBlock &b, const uint8_t *data,
                 size_t data_len) {
    std::printf("%s 0x%x %u %llu", cmd, rc, b.entry_count,
                static_cast<unsigned long long>(b.sm_cluster_version));
    for (uint32_t i = 0; i < b.entry_count && i < SM_REPLY_ENTRIES; ++i) {
        const SmNodeReply &e = b.entries[i];
        uint32_t sm = 0;
        if (data && e.data_offset >= 0 && e.data_len >= 96 &&
            static_cast<size_t>(e.data_offset) + 96 <= data_len)
            sm = be32(data + e.data_offset + 8);
        std::printf(" %u:0x%x:%d:%d:0x%x", e.node_id, static_cast<uint32_t>(e.status), e.data_len,
                    e.data_offset, sm);
    }
    std::printf("\n");
}

void handshake(uint32_t session, uint32_t resp_len, uint32_t data_len, uint32_t count) {
    std::vector<uint8_t> request(4 + data_len, 0x42);
    std::memcpy(request.data(), &data_len, 4);
    // The record's head, then room for every node's whole answer.
    std::vector<uint8_t> response(36 + count * resp_len, 0);
    const uint32_t capacity = count * resp_len - SM_HS_ANSWER_HEAD;
    std::memcpy(response.data() + 32, &capacity, 4);
    SmRequestArgs args{};
    args.handle = session;
    args.request = request.data();
    args.response = response.data();
    args.hdr.req_flag = 4;
    args.hdr.node_resp_len = resp_len;
    args.hdr.resp_node_count = static_cast<uint8_t>(count);
    const StatusCode rc = Zym2SMAppHandShakeWithArgs(&args);
    print_block("hs", rc, args.block, nullptr, 0);
}

void send_receive(uint32_t session, uint32_t flag, uint32_t mask, uint32_t count, uint32_t resp_len,
                  uint32_t data_len) {
    std::vector<uint8_t> request(96 + data_len, 0);
    put_be32(request.data() + 4, 9);
    put_be32(request.data() + 16, data_len);
    for (uint32_t i = 0; i < data_len; ++i) request[96 + i] = static_cast<uint8_t>(i * 3 + 1);
    const uint32_t nodes = count ? count : 1;
    std::vector<uint8_t> response(nodes * resp_len, 0);
    put_be32(response.data() + 16, nodes * resp_len - 96);
    SmRequestArgs args{};
    args.handle = session;
    args.request = request.data();
    args.response = response.data();
    args.hdr.req_flag = flag;
    args.hdr.cluster_node_info = mask;
    args.hdr.node_resp_len = resp_len;
    args.hdr.resp_node_count = static_cast<uint8_t>(count);
    const StatusCode rc = Zym2SMSendRequestWithArgs(&args);
    print_block("sr", rc, args.block, response.data(), response.size());
}

void cleanup(uint32_t session, uint32_t count) {
    SmCleanupArgs args{};
    args.handle = session;
    args.hdr.req_flag = 4;
    args.hdr.node_resp_len = 96;
    args.hdr.resp_node_count = static_cast<uint8_t>(count);
    const StatusCode rc = Zym2SMAppCleanupWithArgs(&args);
    print_block("cl", rc, args.block, nullptr, 0);
}

}  // namespace

int main() {
    uint32_t app = 0, session = 0;
    if (!sdk_app_start(&app, &session)) return 1;
    std::printf("app %u\nsession %u\nready\n", app, session);
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[16] = {0};
        unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
        std::sscanf(line, "%15s %u %u %u %u %u", cmd, &a, &b, &c, &d, &e);
        const std::string name = cmd;
        if (name == "quit") break;
        if (name == "hs")
            handshake(session, a, b, c);
        else if (name == "sr")
            send_receive(session, a, b, c, d, e);
        else if (name == "cl")
            cleanup(session, a);
        else
            std::printf("unknown %s\n", cmd);
        std::fflush(stdout);
    }
    return 0;
}

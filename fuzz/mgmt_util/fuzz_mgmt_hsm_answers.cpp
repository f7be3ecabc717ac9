// Fuzz target: the operations' readers of what an HSM or the card answers.
// The first byte chooses the reader: a card answer frame (certificate,
// data or signature), the policy set walk, the pre-generated cache list,
// a user page, or the key pages; the SDK's request hook and the card link
// give back the rest of the input. Nothing may be read or written past a
// buffer, and a page count may not pass the key list's capacity.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hook_feed.h"
#include "hsm_ops.h"
#include "key_ops.h"
#include "ops_common.h"
#include "scard_link.h"
#include "scard_listener.h"
#include "user_ops.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// One card exchange: the frame the input holds (padded) comes back.
void card_answer(const uint8_t *data, size_t size) {
    if (size < 2) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    std::vector<uint8_t> frame(amberw::kScardFrameSize, 0);
    std::memcpy(frame.data(), data + 1, std::min(size - 1, frame.size()));
    if (write(sv[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    amberw::scard_server_conn.fd = sv[0];
    amberw::scard_ssl = nullptr;
    std::vector<uint8_t> buf(data[0] & 0x80 ? 100 : 8192);
    uint32_t len = static_cast<uint32_t>(buf.size());
    switch (data[0] % 3) {
        case 0:
            if (amberw::scard_get_cert(buf.data(), &len, 8) == 0) check(len <= buf.size());
            break;
        case 1:
            if (amberw::scard_get_kbk(buf.data(), &len) == 0)
                check(len <= 4096 && len <= buf.size());
            break;
        default:
            std::free(amberw::scard_get_signature(data, size));
    }
    amberw::scard_server_conn.fd = -1;
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size < 1) return 0;
    static amberw::ServerConfig cfg = [] {
        amberw::ServerConfig c{};
        std::snprintf(c.hostname, sizeof c.hostname, "127.0.0.1");
        return c;
    }();
    static std::unique_ptr<uint64_t[]> keys(new uint64_t[amberw::kKeyHandleSlots]);
    amberw::ServerConn s;
    s.config = &cfg;
    s.session_handle = 0x01000002;
    s.connected = 1;
    const uint8_t which = data[0];
    hookfeed::install(data + 1, size - 1);
    switch (which % 6) {
        case 0:
            card_answer(data + 1, size - 1);
            break;
        case 1: {
            uint32_t value = 0;
            amberw::select_server(&s);
            amberw::getPolicyValue(s.session_handle, which >> 3, &value);
            break;
        }
        case 2:
            amberw::getConfigPreGenCacheSize_on_node(&s, nullptr, 1);
            amberw::getPreGenCacheSize_on_node(&s, 0);
            break;
        case 3: {
            UserListEntry entries[8];
            uint32_t count = 1 + which % 8, total = 0;
            const uint32_t asked = count;
            if (amberw::listUsersCommand(&s, 0, entries, &count, &total) == 0)
                check(count <= asked);
            break;
        }
        case 4: {
            int32_t count = 0;
            if (amberw::get_node_keys(&s, 0, keys.get(), &count) == 0)
                check(count >= 0 && static_cast<size_t>(count) <= amberw::kKeyHandleSlots);
            break;
        }
        default:
            amberw::do_findallkeys(&s, 0, nullptr, which & 0x40);
    }
    s.config = nullptr;
    return 0;
}

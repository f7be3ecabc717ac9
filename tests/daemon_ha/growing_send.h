// A stand-in send for the cluster-wide operation tests that grows the
// caller's in_len, and the heap blocks that show a wipe running past the
// request it was given.
#ifndef AW_TESTS_GROWING_SEND_H
#define AW_TESTS_GROWING_SEND_H

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "../daemon_server/freed_block_watch.h"
#include "ha_fake_cluster.h"
#include "ha_send.h"

namespace awtest {

// A send that grows the caller's in_len, as the real end-to-end sender does
// when it puts the operation's audit data in front of the inputs. Around the
// request's block it leaves live blocks of the same size, taken before and
// while the request exists: a wipe that runs past the request zeroes the
// allocator header of the block above it, which ASan then no longer counts
// as its own. The growth here is larger than audit data makes (58 bytes at
// most), so that such a wipe crosses ASan's redzone whatever the block size.
class GrowingSend {
  public:
    GrowingSend() {
        self() = this;
        ha_set_wire(&kWire);
    }
    ~GrowingSend() {
        ha_set_wire(&kCapture);
        for (void *b : blocks_)
            if (owned(b)) std::free(b);  // one whose header is gone cannot be freed
        self() = nullptr;
    }
    GrowingSend(const GrowingSend &) = delete;
    GrowingSend &operator=(const GrowingSend &) = delete;
    // Blocks taken before the request is built, of every small size.
    void surround() {
        for (size_t size = 32; size <= 512; size += 8)
            for (int i = 0; i < 4; ++i) blocks_.push_back(std::malloc(size));
    }
    size_t damaged() const {
        return static_cast<size_t>(
            std::count_if(blocks_.begin(), blocks_.end(), [](void *b) { return !owned(b); }));
    }

  private:
    static constexpr uint16_t kGrowth = 1024;
    static GrowingSend *&self() {
        static GrowingSend *s = nullptr;
        return s;
    }
    static bool owned(const void *p) {
#if defined(AW_FREE_HOOKS)
        return __sanitizer_get_ownership(p) != 0;
#else
        (void)p;
        return true;
#endif
    }
    static uint32_t send(Connection *conn, DaemonMsgHeader *hdr, const uint8_t *body, uint16_t len,
                         uint32_t e2e_handle) {
        const uint32_t rc = FakeCluster::capture_e2e(conn, hdr, body, len, e2e_handle);
#if defined(AW_FREE_HOOKS)
        // The request is one block that starts with its header.
        if (owned(hdr)) {
            const size_t block = __sanitizer_get_allocated_size(hdr);
            for (int i = 0; i < 8; ++i) self()->blocks_.push_back(std::malloc(block));
        }
#endif
        hdr->in_len = static_cast<uint16_t>(hdr->in_len + kGrowth);
        return rc;
    }
    static constexpr HaWire kWire = {FakeCluster::capture_plain, send,
                                     FakeCluster::fake_e2e_handle};
    static constexpr HaWire kCapture = {FakeCluster::capture_plain, FakeCluster::capture_e2e,
                                        FakeCluster::fake_e2e_handle};
    std::vector<void *> blocks_;
};

}  // namespace awtest

#endif

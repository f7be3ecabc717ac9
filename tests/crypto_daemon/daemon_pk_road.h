// The crypto round-trip tests' road through the daemon (see
// crypto_round_trip.h): the client build's calls through the real daemon
// to one simulated node. Keys are made on the node beside the daemon
// (node_side_keys.h) from the templates the SDK's own template builder
// gives for the same records.
#ifndef DAEMON_PK_ROAD_H
#define DAEMON_PK_ROAD_H

#include <cstdlib>
#include <utility>

#include "daemon_road.h"
#include "key_calls.h"
#include "node_side_keys.h"
#include "zym2_attributes.h"

namespace roadtest {

class DaemonPkRoad : public DaemonRoad, public keytrip::KeyCalls {
  protected:
    // A node's loop makes an RSA key pair in one go; under a sanitizer on
    // a busy machine that can outlast the daemon's 5-second management read
    // limit, and the daemon would take the node for lost. So the link opens
    // before the daemon starts, and a test run with an RSA size as its
    // parameter gets that pair made then (generate_pair hands it out).
    std::string before_daemon() override {
        if (!keys_.open(sim_.node(0).port(), client_tls(), kUser, kPassword)) return keys_.error();
        const char *param = testing::UnitTest::GetInstance()->current_test_info()->value_param();
        const std::string bits = param ? param : "";
        if (bits == "1024" || bits == "2048") {
            KeyGenArgs a = pair(0, KEY_TYPE_RSA, static_cast<uint32_t>(std::stoul(bits)));
            ahead_ = generate_on_node(a);
            ahead_bits_ = a.attrs.modulus_bits;
            if (!ahead_.first) return keys_.error();
        }
        return "";
    }

    uint64_t create_with_template(const uint8_t *t, uint32_t tlen, uint32_t count,
                                  const uint8_t *value, uint32_t value_len) {
        return node_key(tmpl(t, tlen, count), simtest::Bytes(value, value + value_len));
    }
    uint64_t node_key(const simtest::Tmpl &t, const simtest::Bytes &value) {
        uint64_t h = keys_.create(t, value);
        EXPECT_NE(h, 0u) << keys_.error();
        return h;
    }
    // An object as create object of the key API makes it from `a`.
    uint64_t create_object(KeyGenArgs *a) {
        KeyAttrSet s = a->attrs;
        s.op = TEMPLATE_OP_CREATE;
        s.key_class = KEY_CLASS_PUBLIC;
        s.extractable = 1;
        s.modulus = a->create.object_value;
        uint32_t tlen = 0, count = 0;
        uint8_t *t = CreateTemplate(&s, &tlen, &count);
        EXPECT_NE(t, nullptr);
        uint64_t h = t ? create_with_template(t, tlen, count, a->create.object_value,
                                              a->create.object_value_len)
                       : 0;
        std::free(t);
        return h;
    }
    // A key pair generated on the node from the records of `a`.
    std::pair<uint64_t, uint64_t> generate_pair(KeyGenArgs a) {
        if (ahead_.first && a.attrs.key_type == KEY_TYPE_RSA &&
            a.attrs.modulus_bits == ahead_bits_) {
            std::pair<uint64_t, uint64_t> h = ahead_;
            ahead_ = {0, 0};
            return h;
        }
        std::pair<uint64_t, uint64_t> h = generate_on_node(a);
        EXPECT_NE(h.first, 0u) << keys_.error();
        return h;
    }

    NodeSideKeys keys_;

  private:
    std::pair<uint64_t, uint64_t> generate_on_node(KeyGenArgs a) {
        KeyAttrSet &pub = a.attrs, &priv = a.private_attrs;
        pub.op = priv.op = TEMPLATE_OP_GENERATE;
        pub.key_class = KEY_CLASS_PUBLIC;
        pub.manage_m_value = 0;
        pub.use_key_m_value = 0;
        priv.key_class = KEY_CLASS_PRIVATE;
        uint32_t plen = 0, pcount = 0, vlen = 0, vcount = 0;
        uint8_t *pt = CreateTemplate(&pub, &plen, &pcount);
        uint8_t *vt = CreateTemplate(&priv, &vlen, &vcount);
        EXPECT_TRUE(pt && vt);
        std::pair<uint64_t, uint64_t> h{0, 0};
        if (pt && vt)
            h = keys_.generate_pair(
                pub.key_type == KEY_TYPE_RSA ? simtest::kMechRsa : simtest::kMechEc,
                tmpl(pt, plen, pcount), tmpl(vt, vlen, vcount));
        std::free(pt);
        std::free(vt);
        return h;
    }
    std::pair<uint64_t, uint64_t> ahead_{0, 0};
    uint32_t ahead_bits_ = 0;

    static simtest::Tmpl tmpl(const uint8_t *t, uint32_t len, uint32_t count) {
        simtest::Tmpl out;
        out.bytes.assign(t, t + len);
        out.count = count;
        return out;
    }
};

}  // namespace roadtest

#endif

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
    void SetUp() override {
        DaemonRoad::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(keys_.open(sim_.node(0).port(), client_tls(), kUser, kPassword))
            << keys_.error();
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
        EXPECT_NE(h.first, 0u) << keys_.error();
        return h;
    }

    NodeSideKeys keys_;

  private:
    static simtest::Tmpl tmpl(const uint8_t *t, uint32_t len, uint32_t count) {
        simtest::Tmpl out;
        out.bytes.assign(t, t + len);
        out.count = count;
        return out;
    }
};

}  // namespace roadtest

#endif

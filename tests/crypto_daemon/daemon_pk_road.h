// The crypto round-trip tests' road through the daemon (see
// crypto_round_trip.h): the client build's calls through the real daemon
// to one simulated node. Keys are made on the node beside the daemon
// (node_side_keys.h) from the templates the SDK's own template builder
// gives for the same records.
#ifndef DAEMON_PK_ROAD_H
#define DAEMON_PK_ROAD_H

#include <cstdlib>
#include <utility>
#include <vector>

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
    // A node's loop makes an RSA key pair in one go; under a sanitizer on
    // a busy machine that can outlast the daemon's 5-second management read
    // limit, and the daemon would take the node for lost. So each test of
    // the suite that runs with an RSA size as its parameter gets its own
    // pair made before the daemon starts (generate_pair hands it out).
    std::string before_daemon() override {
        ahead().clear();
        NodeSideKeys early;
        if (!early.open(sim_.node(0).port(), client_tls(), kUser, kPassword))
            return early.error();
        const testing::TestSuite *suite = testing::UnitTest::GetInstance()->current_test_suite();
        for (int i = 0; suite && i < suite->total_test_count(); ++i) {
            const testing::TestInfo *t = suite->GetTestInfo(i);
            const std::string bits = t->value_param() ? t->value_param() : "";
            if (!t->should_run() || (bits != "1024" && bits != "2048")) continue;
            KeyGenArgs a = pair(0, KEY_TYPE_RSA, static_cast<uint32_t>(std::stoul(bits)));
            Ahead made{generate_on_node(early, a), a.attrs.modulus_bits};
            if (!made.pair.first) return early.error();
            ahead().push_back(made);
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
        if (a.attrs.key_type == KEY_TYPE_RSA)
            for (auto it = ahead().begin(); it != ahead().end(); ++it)
                if (it->bits == a.attrs.modulus_bits) {
                    std::pair<uint64_t, uint64_t> h = it->pair;
                    ahead().erase(it);  // each test its own pair
                    return h;
                }
        std::pair<uint64_t, uint64_t> h = generate_on_node(keys_, a);
        EXPECT_NE(h.first, 0u) << keys_.error();
        return h;
    }

    NodeSideKeys keys_;

  private:
    struct Ahead {
        std::pair<uint64_t, uint64_t> pair;
        uint32_t bits;
    };
    // The pairs made before the suite's daemon started, not handed out yet.
    static std::vector<Ahead> &ahead() {
        static std::vector<Ahead> pairs;
        return pairs;
    }

    static std::pair<uint64_t, uint64_t> generate_on_node(NodeSideKeys &keys, KeyGenArgs a) {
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
            h = keys.generate_pair(
                pub.key_type == KEY_TYPE_RSA ? simtest::kMechRsa : simtest::kMechEc,
                tmpl(pt, plen, pcount), tmpl(vt, vlen, vcount));
        std::free(pt);
        std::free(vt);
        return h;
    }
    static simtest::Tmpl tmpl(const uint8_t *t, uint32_t len, uint32_t count) {
        simtest::Tmpl out;
        out.bytes.assign(t, t + len);
        out.count = count;
        return out;
    }
};

}  // namespace roadtest

#endif

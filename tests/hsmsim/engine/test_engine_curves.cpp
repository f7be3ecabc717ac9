// The engine's curve table: every Weierstrass entry has an OpenSSL group
// whose field is L bytes long, FRP256v1 built from its parameters is a
// sound group, and the identifiers the engine does not know stay unknown.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "engine_curves.h"

namespace {

TEST(cryptoEngineCurves, GroupsFitTheirLengths) {
    for (int32_t id : {0, 1, 2, 3, 4, 16, 17, 18, 19, 22, 23, 24, 32, 33, 34, 50}) {
        SCOPED_TRACE(id);
        const hsmsim::EngineCurve *c = hsmsim::curve_by_id(id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->F % 8, 0);
        EXPECT_GE(c->F, c->L);
        hsmsim::EcGroup g = hsmsim::group_of(*c);
        ASSERT_TRUE(g);
        EXPECT_EQ((EC_GROUP_get_degree(g.get()) + 7) / 8, c->L);
    }
}

TEST(cryptoEngineCurves, Frp256v1IsASoundGroup) {
    hsmsim::EcGroup g = hsmsim::group_of(*hsmsim::curve_by_id(hsmsim::kCurveFrp256v1));
    ASSERT_TRUE(g);
    EXPECT_EQ(EC_GROUP_check(g.get(), nullptr), 1) << "base point on the curve, order right";
}

TEST(cryptoEngineCurves, OtherIdentifiersAreUnknown) {
    for (int32_t id : {-1, 6, 9, 20, 21, 35, 49, 131, 257, 259})
        EXPECT_EQ(hsmsim::curve_by_id(id), nullptr) << id;
    for (int32_t id : {130, 133, 258, 5, 7, 8})
        EXPECT_FALSE(hsmsim::group_of(*hsmsim::curve_by_id(id))) << id;
}

}  // namespace

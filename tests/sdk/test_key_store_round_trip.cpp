// The key store through the direct build's calls on simulated nodes: finds
// that page through every match once, key information, sharing, delete
// rights, tombstones, session keys that go with their session, masked
// objects moved between the nodes of one cluster, parking.
#include <set>

#include "key_round_trip.h"

namespace {

using namespace keytrip;

// Runs key-store calls against simulated nodes and checks both the returned codes and what the
// node still holds. Each test opens sessions for named users, makes keys from a KeyGenArgs record,
// then reads or changes them, often from a second session. Lengths go in as room and come out as
// results, which is why len and object_len are set again before reuse. The masked-object fixture
// adds nodes, and on() picks the one that later calls reach. Code 183 means more results than
// room.
constexpr uint32_t kMore = 183;

class KeyStoreRoundTrip : public KeyRoundTrip {
  protected:
    // A find by label from `start` into room for `room` handles.
    static StatusCode find(uint32_t s, uint16_t opcode, uint64_t start, uint32_t room,
                           std::vector<uint64_t> *out) {
        FindKeyArgs f{};
        default_search_criteria(&f.attrs);
        f.attrs.label = "page";
        f.attrs.label_len = 4;
        f.session = s;
        f.opcode = opcode;
        f.start_index = start;
        std::vector<uint64_t> handles(room);
        f.handles = handles.data();
        f.count = room;
        StatusCode rc = ZymFindKey(&f);
        // The call replaces count with the number of handles returned, so the vector is cut to
        // that. It must not exceed room, or the range would leave the vector.
        out->assign(handles.begin(), handles.begin() + f.count);
        return rc;
    }
};

TEST_F(KeyStoreRoundTrip, FindsPageThroughEveryMatchOnce) {
    uint32_t s = session_as("cu1");
    std::set<uint64_t> made;
    for (int i = 0; i < 25; ++i) made.insert(generate(secret(s, KEY_TYPE_AES, 16, "page")));
    generate(secret(s, KEY_TYPE_AES, 16, "other"));
    ASSERT_EQ(made.size(), 25u);

    std::vector<uint64_t> got;
    EXPECT_EQ(find(s, 22, 0, 10, &got), kMore) << "25 match, 10 fit";
    EXPECT_EQ(got.size(), 10u);
    for (uint64_t h : got) EXPECT_EQ(made.count(h), 1u);

    // 205: the start is a position in the list of matches.
    std::multiset<uint64_t> by_position;
    // Starts of 0, 10 and 20 give pages of 10, 10 and 5; the first two return 183 and the last
    // returns 0, which ends the loop. A multiset keeps repeats, so its size of 25 shows that no
    // match came twice, and the set comparison shows that none was missed.
    for (uint64_t start = 0;; start += 10) {
        StatusCode rc = find(s, 205, start, 10, &got);
        ASSERT_TRUE(rc == 0 || rc == kMore) << rc;
        by_position.insert(got.begin(), got.end());
        if (rc == 0) break;
    }
    EXPECT_EQ(std::set<uint64_t>(by_position.begin(), by_position.end()), made);
    EXPECT_EQ(by_position.size(), 25u);

    // 191: the start is a key handle; the next page starts past the last.
    std::multiset<uint64_t> by_handle;
    for (uint64_t start = 0;;) {
        StatusCode rc = find(s, 191, start, 10, &got);
        ASSERT_TRUE(rc == 0 || rc == kMore) << rc;
        by_handle.insert(got.begin(), got.end());
        if (rc == 0 || got.empty()) break;
        // The mask leaves the object part of the handle, and one more is the first handle not yet
        // seen. This needs matches in ascending order, or a lower one would be skipped. An empty
        // page ends the loop earlier, since back() needs an element.
        start = (got.back() & ZYM2_KEY_OBJECT_MASK) + 1;
    }
    EXPECT_EQ(by_handle.size(), 25u);
    EXPECT_EQ(std::set<uint64_t>(by_handle.begin(), by_handle.end()), made);
}

TEST_F(KeyStoreRoundTrip, KeyInformationOfASessionKey) {
    uint32_t s = session_as("cu1");
    uint32_t sessions[5];
    for (uint32_t &h : sessions) h = session_as("");
    KeyGenArgs a = secret(s, KEY_TYPE_AES, 16);
    a.attrs.token = 0;
    a.attrs.session_handles = sessions;
    a.attrs.session_count = 5;
    uint64_t key = generate(a);
    EXPECT_NE(key & ZYM2_SESSION_KEY_BIT, 0u);

    uint32_t listed[8] = {};
    uint16_t users[8] = {};
    // Room for two sessions is too little for five, so the first call returns 183 and sets scount
    // to 5. The 0xEE in manage is a marker that shows whether the call wrote there.
    uint8_t scount = 2, ucount = 8, manage = 0xEE;
    EXPECT_EQ(Zym2GetKeyInfo(s, key, listed, &scount, users, &ucount, &manage, nullptr), kMore);
    EXPECT_EQ(scount, 5);
    EXPECT_EQ(manage, 0xEE) << "nothing else is filled";
    scount = 8;
    ASSERT_EQ(Zym2GetKeyInfo(s, key, listed, &scount, users, &ucount, &manage, nullptr), 0u);
    EXPECT_EQ(scount, 5);
    EXPECT_EQ(std::set<uint32_t>(listed, listed + 5), std::set<uint32_t>(sessions, sessions + 5));
    EXPECT_EQ(ucount, 1) << "the owner";
    EXPECT_EQ(users[0], user_id("cu1"));
}

TEST_F(KeyStoreRoundTrip, SharedKeyIsTheOwnersToDelete) {
    uint32_t s1 = session_as("cu1");
    uint32_t s2 = session_as("cu2");
    uint64_t key = generate(secret(s1, KEY_TYPE_AES, 32));
    const uint16_t cu2[1] = {user_id("cu2")};
    uint8_t v[8];
    uint32_t len = sizeof v;
    EXPECT_EQ(Zym2GetAttribute(s2, key, OBJ_ATTR_CLASS, v, &len), hsmsim::kHsmInvalidHandle)
        << "not seen before it is shared";
    ASSERT_EQ(Zym2ShareKey(s1, key, 1, nullptr, 0, cu2, 1, nullptr), 0u);

    uint16_t users[8] = {};
    // The key was made without session handles, so no room and a null list are enough here.
    uint8_t scount = 0, ucount = 8, manage = 0;
    ASSERT_EQ(Zym2GetKeyInfo(s2, key, nullptr, &scount, users, &ucount, &manage, nullptr), 0u);
    EXPECT_EQ(ucount, 2);
    EXPECT_EQ(users[0], user_id("cu1")) << "the owner first";
    EXPECT_EQ(users[1], user_id("cu2"));
    EXPECT_EQ(text_attribute(s2, key, OBJ_ATTR_CLASS), "4");

    EXPECT_EQ(Zym2DeleteKey(s2, key), 0xC6u) << "only the owner deletes";
    ASSERT_EQ(Zym2DeleteKey(s1, key), 0u);
    len = sizeof v;
    EXPECT_EQ(Zym2GetAttribute(s1, key, OBJ_ATTR_CLASS, v, &len), hsmsim::kHsmInvalidHandle);
}

TEST_F(KeyStoreRoundTrip, TombstoneThenDeleteTheTombstone) {
    uint32_t s = session_as("cu1");
    uint64_t key = generate(secret(s, KEY_TYPE_AES, 16));
    EXPECT_EQ(Zym2DeleteTombstoneKey(s, key), 0x102u) << "the key is not tombstoned";
    ASSERT_EQ(Zym2TombstoneKey(s, key), 0u);
    uint8_t v[8];
    uint32_t len = sizeof v;
    EXPECT_EQ(Zym2GetAttribute(s, key, OBJ_ATTR_CLASS, v, &len), hsmsim::kHsmInvalidHandle);
    // The list of all keys still names it, marked.
    uint64_t handles[16];
    uint8_t flags[16];
    uint32_t count = 16;
    ASSERT_EQ(Zym2FindAllKeysFromIndex(s, 0, 0, handles, flags, &count), 0u);
    bool listed = false;
    // Handles are compared by their object part only. Bit 0 of the flag marks a tombstone, so
    // listed stays false both for an absent key and for one without the mark.
    for (uint32_t i = 0; i < count; ++i)
        if ((handles[i] & ZYM2_KEY_OBJECT_MASK) == (key & ZYM2_KEY_OBJECT_MASK))
            listed = (flags[i] & 1) != 0;
    EXPECT_TRUE(listed);
    ASSERT_NE(object(key), nullptr);
    EXPECT_TRUE(object(key)->tombstoned);

    ASSERT_EQ(Zym2DeleteTombstoneKey(s, key), 0u);
    EXPECT_EQ(object(key), nullptr);
}

TEST_F(KeyStoreRoundTrip, SessionKeysGoWithTheirSession) {
    uint32_t s = session_as("cu1");
    uint32_t other = session_as("cu1");
    KeyGenArgs a = secret(other, KEY_TYPE_AES, 16);
    a.attrs.token = 0;
    // No session handles are given, so the key is tied to the session that generates it. Closing
    // that one removes the key although s, of the same user, stays open.
    uint64_t key = generate(a);
    EXPECT_EQ(text_attribute(s, key, OBJ_ATTR_TOKEN), "0") << "seen from the registration";
    ASSERT_EQ(close_session(other), 0u);
    EXPECT_EQ(object(key), nullptr);
    uint8_t v[8];
    uint32_t len = sizeof v;
    EXPECT_EQ(Zym2GetAttribute(s, key, OBJ_ATTR_CLASS, v, &len), hsmsim::kHsmInvalidHandle);
}

TEST_F(KeyStoreRoundTrip, ParkAndUnpark) {
    links_[0].send_attestation_byte(true);
    uint32_t s = session_as("cu1");
    KeyGenArgs p = secret(s, KEY_TYPE_AES, 32, "parking");
    p.attrs.ext_attr1 = 1;  // a parking key
    p.attrs.extractable = 0;
    // Called after ext_attr1 is set, because the default usage depends on it: for a secret key
    // with ext_attr1 at 1 the low six usage bits are cleared, so 0x3F becomes 0x00.
    default_attributes(&p.attrs);
    uint64_t parking = generate(p);
    KeyGenArgs k = secret(s, KEY_TYPE_AES, 16, "parked");
    k.attrs.ext_attr1 = 2;  // parkable
    uint64_t key = generate(k);
    Bytes kcv = attribute(s, key, OBJ_ATTR_KCV);

    std::vector<uint8_t> buf(6000), attested(6000 + 256);
    ParkObjectArgs a{};
    a.session = s;
    a.handle = key;
    a.second_handle = parking;
    a.object = buf.data();
    a.object_len = 6000;
    a.attestation = attested.data();
    a.attestation_len = static_cast<uint32_t>(attested.size());
    ASSERT_EQ(ZymParkObject(&a), 0u);
    EXPECT_EQ(object(key), nullptr) << "parking removes the key";
    // Bytes 4 and 5 hold the big-endian offset of the parked object, so 0x00 0x14 gives 20.
    // object_len now holds the object's own length without those 20 bytes.
    uint16_t offset = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
    ASSERT_EQ(offset, 20);
    ASSERT_LE(offset + a.object_len, buf.size());
    EXPECT_EQ(a.attestation_len, 20 + a.object_len + 256);
    EXPECT_TRUE(simtest::host_attestation_ok(
        sim_.node(0).attestation_public_key(),
        HostBytes(attested.begin(), attested.begin() + a.attestation_len)));
    Bytes parked(buf.begin() + offset, buf.begin() + offset + a.object_len);

    ParkObjectArgs u{};
    u.session = s;
    u.second_handle = parking;
    u.object = parked.data();
    u.object_len = static_cast<uint32_t>(parked.size());
    ASSERT_EQ(ZymUnparkObject(&u), 0u);
    EXPECT_EQ(attribute(s, u.handle, OBJ_ATTR_KCV), kcv);

    // Parked again, the parking key gone: the HSM finds none to open it.
    a.handle = u.handle;
    a.object_len = 6000;
    a.attestation = nullptr;
    ASSERT_EQ(ZymParkObject(&a), 0u);
    parked.assign(buf.begin() + 20, buf.begin() + 20 + a.object_len);
    ASSERT_EQ(Zym2DeleteKey(s, parking), 0u);
    // second_handle stays 0, so the call names no parking key and finding one is left to the HSM.
    ParkObjectArgs lost{};
    lost.session = s;
    lost.object = parked.data();
    lost.object_len = static_cast<uint32_t>(parked.size());
    EXPECT_EQ(ZymUnparkObject(&lost), 0x201u);
}

// Nodes 0 and 1 form one cluster; node 2 masks with another key.
class MaskedObjectRoundTrip : public KeyRoundTrip {
  protected:
    std::vector<hsmsim::NodeConfig> nodes() override {
        count_ = 3;
        hsmsim::NodeConfig foreign = family_node(2);
        // Replacing the masking key puts node 2 outside the cluster: what node 0 masks cannot be
        // opened there.
        foreign.keys.masking_key.assign(32, 0x5C);
        return {family_node(0), family_node(1), foreign};
    }
    Bytes extract(uint32_t s, uint64_t key) {
        uint8_t buf[6000];
        uint32_t len = sizeof buf;
        EXPECT_EQ(Zym2ExtractMaskedObjectWithUserInfo(s, key, buf, &len, nullptr), 0u);
        // A reported length above the buffer gives an empty result instead of a read past the
        // array. The EXPECT above does not stop the method, and ASSERT cannot be used where a
        // value is returned.
        return Bytes(buf, buf + (len <= sizeof buf ? len : 0));
    }
    // Takes the object by value, so the caller's masked bytes stay unchanged for the next
    // insertion. The handle goes in as the wanted one and comes out as the one given.
    StatusCode insert(uint32_t s, Bytes object, uint64_t *handle) {
        return Zym2InsertMaskedObjectWithUserInfo(s, handle, object.data(),
                                                  static_cast<uint32_t>(object.size()), 1, nullptr);
    }
};

TEST_F(MaskedObjectRoundTrip, ExtractedOnOneNodeInsertedOnAnother) {
    uint32_t s0 = session_as("cu1");
    uint64_t key = generate(secret(s0, KEY_TYPE_AES, 32));
    Bytes kcv = attribute(s0, key, OBJ_ATTR_KCV);
    std::map<uint32_t, Bytes> attrs = attribute_list(s0, key);
    Bytes masked = extract(s0, key);
    ASSERT_FALSE(masked.empty());
    // Eight leading bytes are followed by whole 16-byte blocks. The check for empty comes first
    // because the unsigned subtraction would wrap at size 0.
    EXPECT_EQ((masked.size() - 8) % 16, 0u);

    on(1);
    uint32_t s1 = session_as("cu1");
    uint64_t handle = key;
    ASSERT_EQ(insert(s1, masked, &handle), 0u);
    EXPECT_EQ(handle & ZYM2_KEY_OBJECT_MASK, key & ZYM2_KEY_OBJECT_MASK) << "the same handle";
    EXPECT_EQ(attribute(s1, handle, OBJ_ATTR_KCV), kcv);
    EXPECT_EQ(attribute_list(s1, handle), attrs);
    uint64_t again = key;
    EXPECT_EQ(insert(s1, masked, &again), 0xACu) << "the handle is taken";

    Bytes changed = masked;
    changed[masked.size() / 2] ^= 1;
    // Handle 0 asks for no particular handle, so the refusal comes from the flipped bit and not
    // from a taken handle.
    uint64_t fresh = 0;
    EXPECT_EQ(insert(s1, changed, &fresh), 0x12Cu);

    on(2);
    uint32_t s2 = session_as("cu1");
    // The handle is still free on node 2, so the result is 0x12C for the wrong masking key, not
    // 0xAC.
    fresh = key;
    EXPECT_EQ(insert(s2, masked, &fresh), 0x12Cu) << "another cluster's masking key";
}

}  // namespace

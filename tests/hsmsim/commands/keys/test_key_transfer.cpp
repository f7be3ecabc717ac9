// Keys that leave the store and come back on the simulated HSM: masked
// objects extracted on one node of a cluster and inserted on another under
// the same handle (plain and as the daemon's records), what an insert
// refuses, parking and unparking with and without the parking key named,
// and the attestations of creation, attribute, park and unpark answers
// checked with the cluster's published key.
#include "host_crypto.h"
#include "key_fixture.h"

namespace simtest {
namespace {

// The first status is answered when an object does not open under the key used for it, as after a
// flipped byte or with another masking or parking key. The second is answered when the inserting
// node already holds the wanted handle.
constexpr uint32_t kTagMismatch = 0x12C, kHandleInUse = 0xAC;

// Holds one signed-in caller per node, so that a test extracts through n0_ and inserts through n1_
// for a node that can open the object, or through n2_ for one that cannot.
class KeyTransfer : public KeyFixture {
  protected:
    // Nodes 0 and 1 share the default masking key; node 2 has its own.
    void SetUp() override {
        // Node 2 starts from the same family configuration and differs in its masking key alone.
        // The key has to be replaced before start() receives the configuration.
        hsmsim::NodeConfig foreign = family_node(2);
        foreign.keys.masking_key.assign(32, 0x42);
        start({family_node(0), family_node(1), foreign});
        sign_in(n0_, 0);
        sign_in(n1_, 1);
        sign_in(n2_, 2);
    }
    // Asks for the object with 5120 bytes of room and returns the second output. A failed check is
    // recorded but does not stop the test, so callers get an empty result when there is no such
    // output and can assert on that.
    Bytes extract(Caller &c, uint64_t handle, uint16_t opcode = 240) {
        TestRequest r = extract_request(opcode, c.session, handle, 5120);
        EXPECT_EQ(run(c, r), 0u) << "extract";
        // Bytes 16-19 of the reply give the masked length, which has to match the output itself.
        // Without a second output the length must be 0.
        EXPECT_EQ(r.out.size() > 1 ? r.out[1].size() : 0, be32_at(r.out[0], 16));
        return r.out.size() > 1 ? r.out[1] : Bytes{};
    }
    // The attribute list a node holds for a key, as the test API lists it.
    Bytes listed(size_t node, uint64_t handle) {
        // Reads the node's store directly instead of sending a command. Handles are compared by
        // their low 17 bits, so the node number above them does not matter: 0x08000021 and 0x21
        // both match 0x21. An empty list means that no object matched.
        for (auto &o : sim_.node(node).objects())
            if ((o.handle & 0x1FFFF) == (handle & 0x1FFFF)) return o.attributes;
        return {};
    }
    Caller n0_, n1_, n2_;
};

TEST_F(KeyTransfer, MaskedObjectsMoveBetweenNodesUnderTheSameHandle) {
    uint64_t aes = aes_key(n0_);
    auto [pub, priv] = rsa_pair(n0_);
    // A secret key, a public key and a private key take the same path, since one extract and
    // insert pair has to carry each class.
    for (uint64_t h : {aes, pub, priv}) {
        SCOPED_TRACE(h);
        Bytes masked = extract(n0_, h);
        ASSERT_FALSE(masked.empty());
        // A masked object is 8 bytes followed by whole 16-byte blocks. The insert test below cuts
        // 4 bytes off to break this rule.
        EXPECT_EQ((masked.size() - 8) % 16, 0u);
        EXPECT_LE(masked.size(), 5120u);
        TestRequest in = insert_request(241, n1_.session, h, masked);
        ASSERT_EQ(run(n1_, in), 0u);
        EXPECT_EQ(new_handle(in), h) << "node 0's handle on node 1";
        // This compares what the two stores hold, while the next check compares what the nodes
        // answer to an attribute request.
        EXPECT_EQ(listed(1, h), listed(0, h)) << "the same attributes";
        EXPECT_EQ(attributes(n1_, h), attributes(n0_, h));
    }
    EXPECT_EQ(attribute(n1_, aes, aid::kKcv), attribute(n0_, aes, aid::kKcv));
    // The private key works on node 1: its signature holds with node 0's
    // public key.
    Bytes msg = {1, 2, 3};
    // Mechanism 64 signs with RSA and SHA-256. Signing on node 1 and verifying on node 0 proves
    // that the private value survived the move, which equal attributes alone would not.
    TestRequest s = sign_request(n1_.session, priv, 64, msg, 512);
    ASSERT_EQ(run(n1_, s), 0u);
    TestRequest v = verify_request(n0_.session, pub, 64, msg, s.out[1]);
    EXPECT_EQ(run(n0_, v), 0u);
}

TEST_F(KeyTransfer, AnAnswerFaultMakesAnExportOf5121Bytes) {
    uint64_t aes = aes_key(n0_);
    hsmsim::AnswerFault f;
    // The fault is bound to the extract command 240 and sets a length one byte above the 5120 that
    // the other extracts allow for.
    f.command = hsmsim::CommandKey{'V', 240};
    f.masked_len = 5121;
    sim_.node(0).faults().add(f);
    // The room of 8172 bytes lets the oversized answer arrive whole with status 0. With 5120 bytes
    // the test could not see all 5121.
    TestRequest r = extract_request(240, n0_.session, aes, 8172);
    ASSERT_EQ(run(n0_, r), 0u);
    EXPECT_EQ(be32_at(r.out[0], 16), 5121u);
    ASSERT_GT(r.out.size(), 1u);
    EXPECT_EQ(r.out[1].size(), 5121u);
    // The next export is the node's own again.
    TestRequest again = extract_request(240, n0_.session, aes, 5120);
    // The fault was used up by the first answer, so this extract fits into 5120 bytes without
    // anything being removed from the fault list.
    ASSERT_EQ(run(n0_, again), 0u);
    EXPECT_LE(be32_at(again.out[0], 16), 5120u);
}

TEST_F(KeyTransfer, InsertsRefuseWhatIsNotThisClustersObject) {
    uint64_t aes = aes_key(n0_);
    Bytes masked = extract(n0_, aes);
    Bytes flipped = masked;
    // Changing one bit in the middle keeps the length valid, so the refusal comes from the
    // authentication and not from the length rule.
    flipped[masked.size() / 2] ^= 0x01;
    // The requests are built up front but sent in table order, and the order matters. The refused
    // inserts for node 1 come first, while the handle is still free there; the successful one then
    // occupies it for the row that expects kHandleInUse.
    struct Row {
        const char *what;
        Caller *on;
        TestRequest req;
        uint32_t status;
    } rows[] = {
        {"a flipped byte", &n1_, insert_request(241, n1_.session, aes, flipped), kTagMismatch},
        {"another cluster's masking key", &n2_, insert_request(241, n2_.session, aes, masked),
         kTagMismatch},
        {"a length less 8 not a multiple of 16", &n1_,
         insert_request(241, n1_.session, aes, Bytes(masked.begin(), masked.end() - 4)), 0x81},
        {"a reserved number", &n1_, insert_request(241, n1_.session, 3, masked), 0x81},
        {"the first insert", &n1_, insert_request(241, n1_.session, aes, masked), 0},
        {"a second insert under the same handle", &n1_,
         insert_request(241, n1_.session, aes, masked), kHandleInUse},
        {"back where it came from", &n0_, insert_request(241, n0_.session, aes, masked),
         kHandleInUse},
    };
    // Each row runs on its own caller, because a request carries the session of the node it was
    // built for.
    for (Row &r : rows) EXPECT_EQ(run(*r.on, r.req), r.status) << r.what;

    // Without a wanted handle the inserting node gives a number of its own.
    TestRequest fresh = insert_request(130, n1_.session, 0, extract(n0_, aes, 129), 0);
    // The key already sits on node 1 under node 0's handle, yet this insert succeeds because
    // handle 0 leaves the choice to the node.
    ASSERT_EQ(run(n1_, fresh), 0u);
    // A node numbers its objects by its own index modulo 32, and the bits from 27 up name the
    // owning node. On node 1 a handle such as 0x08000021 gives 1 for both checks.
    EXPECT_EQ(new_handle(fresh) % 32, 1u);
    EXPECT_EQ(new_handle(fresh) >> 27, 1u) << "owned by node 1";
    TestRequest user_object = extract_request(129, n0_.session, aes, 5120, 1);
    EXPECT_EQ(run(n0_, user_object), 0x81u) << "selector 1 masks no key";
    TestRequest small = extract_request(240, n0_.session, aes, 64);
    // Too little room answers 183, but the reply still tells the full length, so a caller can ask
    // again with enough. The length equals that of the earlier extract of the same key.
    EXPECT_EQ(run(n0_, small), 183u);
    EXPECT_EQ(be32_at(small.out[0], 16), masked.size());
}

// 240 objects carry their owner and users to 241; 129 objects (or 130)
// belong to whoever inserts them.
TEST_F(KeyTransfer, OwnersTravelWithUserInfo) {
    uint16_t cu2 = user_id("cu2");
    // The key belongs to cu1 on node 0 and is shared with cu2, which lets the two object forms be
    // told apart by who owns the key after cu2 inserts it.
    uint64_t shared = generate(n0_, kMechAes, Tmpl(secret_template(31, 16)).users({cu2}));
    Caller cu2_on_1;
    sign_in(cu2_on_1, 1, "cu2");
    TestRequest with_users = insert_request(241, cu2_on_1.session, shared, extract(n0_, shared));
    ASSERT_EQ(run(cu2_on_1, with_users), 0u) << "a shared user inserts it";
    TestRequest info = key_info_request(n1_.session, shared);
    ASSERT_EQ(run(n1_, info), 0u);
    // The word at bytes 52-55 holds the owner in its upper half and the user shared with in its
    // lower half. Owner 3 and user 4 would read 0x00030004.
    EXPECT_EQ(be32_at(info.out[0], 52), (uint32_t{user_id("cu1")} << 16) | cu2);
    // Deleting as cu1 proves the ownership and also frees the handle on node 1. The next insert
    // wants the same handle and would otherwise be refused as in use.
    TestRequest del = handle_request(17, n1_.session, shared);
    EXPECT_EQ(run(n1_, del), 0u) << "still cu1's";

    // The same key leaves node 0 again, this time in the 129 form, and the same user inserts it,
    // so a different owner can only come from the form of the object.
    TestRequest plain_obj =
        insert_request(130, cu2_on_1.session, shared, extract(n0_, shared, 129), 1);
    ASSERT_EQ(run(cu2_on_1, plain_obj), 0u);
    TestRequest mine = handle_request(17, cu2_on_1.session, shared);
    EXPECT_EQ(run(cu2_on_1, mine), 0u) << "now cu2's";
}

// The daemon's replication: extract 240 on the holder and insert 241 with
// its handle on another node, both as records of worker sessions.
TEST_F(KeyTransfer, RecordsReplicateAKey) {
    Daemon d0, d1;
    daemon_login(d0, 0);
    daemon_login(d1, 1);
    // A fatal assertion inside daemon_login returns from that helper alone, so the test has to
    // stop itself here before it uses the workers.
    ASSERT_FALSE(HasFatalFailure());
    Channel &w0 = d0.worker, &w1 = d1.worker;
    std::string err;
    // The session argument is 0 in requests that go through record(), since the channel passed to
    // it is what selects the worker session.
    TestRequest g = generate_key_request(0, kMechAes, secret_template(31, 32));
    ASSERT_EQ(record(w0, g, &err), 0u) << err;
    uint64_t h = new_handle(g);
    TestRequest ex = extract_request(240, 0, h, 5120);
    ASSERT_EQ(record(w0, ex, &err), 0u) << err;
    // The masked object is passed on exactly as node 0 returned it, together with the handle it
    // had there.
    TestRequest in = insert_request(241, 0, h, ex.out[1]);
    ASSERT_EQ(record(w1, in, &err), 0u) << err;
    EXPECT_EQ(new_handle(in), h);
    // The check values are read by the plain callers, which shows that a key made and moved by
    // records is visible outside the daemon's sessions.
    EXPECT_EQ(attribute(n1_, h, aid::kKcv), attribute(n0_, h, aid::kKcv));
}

// Adds the two kinds of key that parking needs. They differ in kExtAttr1: 1 marks a key that parks
// others and 2 marks a key that may be parked.
class Parking : public KeyTransfer {
  protected:
    uint64_t parking_key(Caller &c) {
        return generate(c, kMechAes,
                        Tmpl()
                            .num(aid::kClass, 4)
                            .num(aid::kKeyType, 31)
                            .num(aid::kToken, 1)
                            .num(aid::kValueLen, 32)
                            .ext64(aid::kExtAttr1, 1));
    }
    // The label is set so that it can be found again in the parked object's tuples.
    uint64_t parkable(Caller &c) {
        return generate(
            c, kMechAes,
            Tmpl(secret_template(31, 32)).text(aid::kLabel, "parked").ext64(aid::kExtAttr1, 2));
    }
    // The parked object as the shell keeps it: from the offset at bytes 4-5
    // for the length at 12-15.
    Bytes park(Caller &c, uint64_t key, uint64_t parking) {
        TestRequest r = park_request(c.session, key, parking, 6000);
        EXPECT_EQ(run(c, r), 0u) << "park";
        const Bytes &reply = r.out[0];
        // The offset is a big-endian 16-bit value, and 20 is stored as 0x00 0x14. The object
        // itself arrives as the second output, whose size has to agree with the length.
        EXPECT_EQ((reply[4] << 8) | reply[5], 20);
        EXPECT_EQ(be32_at(reply, 12), be32_at(reply, 16));
        EXPECT_EQ(r.out[1].size(), be32_at(reply, 12));
        return r.out[1];
    }
    // The auth data tuples as the shell's tuple reader walks them: an 8-byte
    // prefix, then {type; length; value} up to type 0xFFFFFFFF.
    static std::map<uint32_t, Bytes> tuples(const Bytes &parked) {
        std::map<uint32_t, Bytes> out;
        // The loop needs 8 bytes for a type and length, and stops at the end marker or at a value
        // that would run past the buffer. A 4-byte value at offset 8 fills bytes 12 less 4 through
        // 19, so the next tuple begins at 20. A repeated type keeps its last value.
        for (size_t off = 8; off + 8 <= parked.size();) {
            uint32_t type = be32_at(parked, off), len = be32_at(parked, off + 4);
            if (type == 0xFFFFFFFF || off + 8 + len > parked.size()) break;
            out[type] = Bytes(parked.begin() + long(off + 8), parked.begin() + long(off + 8 + len));
            off += 8 + len;
        }
        return out;
    }
};

TEST_F(Parking, ParkAndUnparkRoundTrip) {
    uint64_t pk = parking_key(n0_), key = parkable(n0_);
    // The check value is read now because parking removes the key, and it is what later proves
    // that the same key came back.
    Bytes kcv = attribute(n0_, key, aid::kKcv);
    Bytes parked = park(n0_, key, pk);
    TestRequest gone = get_attribute_request(n0_.session, key, aid::kClass, 8);
    EXPECT_EQ(run(n0_, gone), 0xA8u) << "parking removes the key";
    // A tuple that is absent reads as an empty value through the map's index operator, so the
    // comparisons below fail instead of passing unnoticed.
    std::map<uint32_t, Bytes> t = tuples(parked);
    EXPECT_EQ(t[0xF0000005], (Bytes{0, 0, 0, 4})) << "key class";
    EXPECT_EQ(t[0xF0000006], (Bytes{0, 0, 0, 31})) << "key type";
    EXPECT_EQ(t[3], (Bytes{'p', 'a', 'r', 'k', 'e', 'd'})) << "label";
    // This tuple ties the object to its parking key and is what makes the unpark without a named
    // key possible.
    EXPECT_EQ(t[0xFFFFFF00], attribute(n0_, pk, aid::kKcv)) << "the parking key's check value";
    Bytes owner = t[0xF000000A];
    EXPECT_EQ(std::string(owner.begin() + 4, owner.begin() + 7), "cu1");

    // With 0 as the wanted handle the node restores the old number, which is free since the park
    // deleted the key.
    TestRequest named = unpark_request(n0_.session, 0, pk, parked);
    ASSERT_EQ(run(n0_, named), 0u);
    EXPECT_EQ(new_handle(named), key) << "back under its own number";
    EXPECT_EQ(attribute(n0_, key, aid::kKcv), kcv);

    // Without the parking key named, the node finds it by its check value.
    Bytes again = park(n0_, key, pk);
    // Adding 64 gives a different handle that is still 0 modulo 32, in keeping with how node 0
    // numbers its objects.
    TestRequest found = unpark_request(n0_.session, key + 64, 0, again);
    ASSERT_EQ(run(n0_, found), 0u);
    EXPECT_EQ(new_handle(found), key + 64) << "under the wanted handle";
    EXPECT_EQ(attribute(n0_, key + 64, aid::kKcv), kcv);
}

TEST_F(Parking, UnparkNeedsItsParkingKey) {
    uint64_t pk = parking_key(n0_), other_pk = parking_key(n0_), key = parkable(n0_);
    uint64_t plain_key = aes_key(n0_);
    Bytes parked = park(n0_, key, pk);
    struct Row {
        const char *what;
        TestRequest req;
        uint32_t status;
    } rows[] = {
        {"another parking key named", unpark_request(n0_.session, 0, other_pk, parked),
         kTagMismatch},
        {"a key that parks nothing named", unpark_request(n0_.session, 0, plain_key, parked),
         0x203},
        {"a key that is not parkable", park_request(n0_.session, plain_key, pk, 6000), 0x203},
        {"parking under a key that is no parking key",
         park_request(n0_.session, parkable(n0_), plain_key, 6000), 0x203},
        {"no parked object", unpark_request(n0_.session, 0, 0, Bytes(64, 7)), 0x81},
    };
    // The second key from parkable() is made while the table is built. The refused unparks leave
    // the parked bytes usable, so the same object serves several rows and the lookup after the
    // deletion.
    for (Row &r : rows) EXPECT_EQ(run(n0_, r.req), r.status) << r.what;
    // The other parking key remains on the node, so the lookup fails because no check value
    // matches, not because there is no parking key at all.
    TestRequest del = handle_request(17, n0_.session, pk);
    ASSERT_EQ(run(n0_, del), 0u);
    TestRequest lost = unpark_request(n0_.session, 0, 0, parked);
    EXPECT_EQ(run(n0_, lost), 0x201u) << "its parking key is gone";
    TestRequest small = park_request(n0_.session, parkable(n0_), other_pk, 100);
    // As with extraction, the reply names the size needed even though the object does not fit into
    // 100 bytes.
    EXPECT_EQ(run(n0_, small), 183u);
    EXPECT_GT(be32_at(small.out[0], 12), 100u);
}

// Attested answers, asked for in the daemon's records: the last 256 bytes
// sign SHA-256 of what precedes them as the caller holds it (the 952-byte
// block of a creation on its own).
TEST_F(Parking, AttestationsVerifyWithTheClustersKey) {
    Bytes att_key = sim_.node(0).attestation_public_key();
    ASSERT_EQ(att_key, sim_.node(1).attestation_public_key()) << "one key per cluster";
    Daemon d;
    daemon_login(d);
    ASSERT_FALSE(HasFatalFailure());
    Channel &w0 = d.worker;
    std::string err;
    // Joins the outputs in order, which rebuilds the byte string that the attestation signs, with
    // the 256 signature bytes last.
    auto joined = [](const TestRequest &r, size_t skip_last = 0) {
        Bytes all;
        for (size_t i = 0; i + skip_last < r.out.size(); ++i)
            all.insert(all.end(), r.out[i].begin(), r.out[i].end());
        return all;
    };

    TestRequest g = generate_key_request(
        0, kMechAes, Tmpl(secret_template(31, 32)).ext64(aid::kExtAttr1, 2), 1024, true);
    ASSERT_EQ(record(w0, g, &err), 0u) << err;
    // A creation puts its attestation block in the last output. It is checked alone, without the
    // reply or the attributes before it.
    ASSERT_EQ(g.out.back().size(), 952u);
    EXPECT_TRUE(host_attestation_ok(att_key, g.out.back())) << "generate";
    uint64_t key = new_handle(g);
    TestRequest pair =
        generate_pair_request(0, kMechEc, public_template(3, 415), private_template(3), 0, true);
    ASSERT_EQ(record(w0, pair, &err), 0u) << err;
    EXPECT_TRUE(host_attestation_ok(att_key, pair.out.back())) << "key pair";
    TestRequest pbe = pbe_request(0, true, {1, 2}, {'p', 'w', '-', 'x', 'y', 'z', '1'}, 10,
                                  Tmpl().num(aid::kClass, 4), 600, true);
    ASSERT_EQ(record(w0, pbe, &err), 0u) << err;
    EXPECT_TRUE(host_attestation_ok(att_key, pbe.out.back())) << "PBE";

    TestRequest one = get_attribute_request(0, key, aid::kKeyType, 64, 0, true);
    ASSERT_EQ(record(w0, one, &err), 0u) << err;
    Bytes held = joined(one);
    // The value output keeps its full requested room of 64 bytes even for a short value. The
    // signature covers the 20-byte reply and that padded output, so trimming the value would break
    // the check.
    EXPECT_EQ(held.size(), 20u + 64 + 256);
    EXPECT_TRUE(host_attestation_ok(att_key, held)) << "get attribute";
    // Offset 21 is the second byte of the value output, after the 20-byte reply, so the change
    // falls within the signed data.
    held[21] ^= 1;
    EXPECT_FALSE(host_attestation_ok(att_key, held)) << "a changed byte";
    TestRequest all = get_all_request(0, key, 2048, 0, true);
    ASSERT_EQ(record(w0, all, &err), 0u) << err;
    EXPECT_TRUE(host_attestation_ok(att_key, joined(all))) << "get all attributes";

    // Park: the attestation follows the object in the object's output.
    TestRequest pk = generate_key_request(0, kMechAes,
                                          Tmpl()
                                              .num(aid::kClass, 4)
                                              .num(aid::kToken, 1)
                                              .num(aid::kValueLen, 32)
                                              .ext64(aid::kExtAttr1, 1));
    ASSERT_EQ(record(w0, pk, &err), 0u) << err;
    TestRequest p = park_request(0, key, new_handle(pk), 6000, true);
    ASSERT_EQ(record(w0, p, &err), 0u) << err;
    // The reply's length counts the parked object alone. The attestation makes the output 256
    // bytes longer than that.
    uint32_t len = be32_at(p.out[0], 12);
    ASSERT_EQ(p.out[1].size(), len + 256u);
    Bytes parked_held = p.out[0];
    parked_held.insert(parked_held.end(), p.out[1].begin(), p.out[1].end());
    EXPECT_TRUE(host_attestation_ok(att_key, parked_held)) << "park";
    // Only the first len bytes go back in, since the attestation after them is not part of the
    // parked object.
    TestRequest u =
        unpark_request(0, 0, new_handle(pk), Bytes(p.out[1].begin(), p.out[1].begin() + len), true);
    ASSERT_EQ(record(w0, u, &err), 0u) << err;
    EXPECT_TRUE(host_attestation_ok(att_key, joined(u))) << "unpark";
}

}  // namespace
}  // namespace simtest

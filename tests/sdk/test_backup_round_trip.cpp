// Backup of a partition on one simulated node and its restore on another,
// through the direct build's calls in the order the management utility
// drives them: begin with the precursor, the KBK, the configuration, the
// users by type (paged until the next index is 0), every key, the end;
// then on the target the precursor, the KBK, configuration, users, keys
// and the end. The nodes' test API then shows equal users and objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "key_round_trip.h"
#include "zym2_api.h"
#include "zym2_backup.h"
#include "zym2_info.h"
#include "zym2_partitions.h"
#include "zym2_users.h"

namespace keytrip {
namespace {

// The first two are refusals. The third is not a failure: the page that comes with it is valid,
// and more records follow.
constexpr uint32_t kStatusKeyBlobRefused = 556, kStatusTagMismatch = 0x12C, kStatusMoreFollow = 183;
// The whole user list entries and the user handle digests of both nodes are compared at the end,
// so the officer must have the same id on B from the start.
constexpr uint16_t kCoId = 3;
// The order matters to the tests: back_up stores the lists in this order, so users[0] holds the
// CUs, users[1] the COs and users[2] the AUs.
const uint32_t kTypes[] = {hsmsim::kUserCU, hsmsim::kUserCO, hsmsim::kUserAU};

// What a backup of one partition holds.
struct BackupSet {
    // Filled by the backup begin call. The restore begin call wants it back unchanged; one flipped
    // bit in its mac is enough for a refusal.
    BackupPrecursor precursor{};
    std::vector<Bytes> kbk;  // three parts (mode 0)
    Bytes config;
    // The pages of one user type, joined without gaps, so records holds count * record_size bytes
    // and can be restored with a single call.
    struct Users {
        uint32_t type = 0, record_size = 0, count = 0;
        Bytes records;
    };
    std::vector<Users> users;
    std::vector<Bytes> keys;
    // The piece as the backup call returned it, not the plain bytes set on the node.
    Bytes private_data;
};

// back_up covers a whole backup from begin to end. restore_rest covers only the middle of a
// restore: the test itself must have made the begin call on the same session and must make the end
// call afterwards. The calls go to the node last chosen with on().
class BackupRoundTrip : public KeyRoundTrip {
  protected:
    // Node A: PARTITION_1 with CUs (more than 30), COs and AUs; node B: a
    // fresh partition holding only its officer, co1 with A's id.
    std::vector<hsmsim::NodeConfig> nodes() override {
        count_ = 2;
        hsmsim::NodeConfig a = family_node(0);
        auto &users = a.partitions[0].users;
        for (int i = 0; i < 33; ++i) {
            std::string name = "bulk" + std::to_string(i);
            users.push_back({name, hsmsim::kUserCU, name + "-password", false});
        }
        users.push_back({"co2", hsmsim::kUserCO, "co2-password", false});
        users.push_back({"au1", hsmsim::kUserAU, "au1-password", false});
        a.partitions[0].login_fail_limit = 7;
        hsmsim::NodeConfig b = node_config(1);
        hsmsim::PartitionSpec p;
        p.name = "PARTITION_1";
        // B needs this one officer beforehand, because the restore is driven through an officer's
        // session and the other users arrive only with the restore.
        p.users = {{"co1", hsmsim::kUserCO, "co1-password", false, kCoId}};
        b.partitions = {p};
        return {a, b};
    }

    uint32_t officer_session() { return session_as("co1", ZYM2_USER_CO); }

    // Token keys made by cu1 on node A.
    std::vector<uint64_t> make_keys() {
        on(0);
        uint32_t s = session_as("cu1");
        std::vector<uint64_t> keys;
        keys.push_back(generate(secret(s, KEY_TYPE_AES, 32, "aes")));
        auto rsa = generate_pair(pair(s, KEY_TYPE_RSA, 2048));
        auto ec = generate_pair(pair(s, KEY_TYPE_EC, 415));  // P-256
        // One AES key and two pairs make five handles. The tests compare this number with the
        // objects a node lists.
        keys.insert(keys.end(), {rsa.first, rsa.second, ec.first, ec.second});
        // Token keys outlast the session that made them, so it can be closed here and the officer
        // can still back them up.
        EXPECT_EQ(close_session(s), 0u);
        return keys;
    }

    // The token objects a node's test API lists (the HSM's own left out).
    std::vector<hsmsim::ObjectListing> token_objects(size_t node) {
        std::vector<hsmsim::ObjectListing> out;
        // The object number is in the low 17 bits of the handle, so the bits above are masked off
        // before the comparison.
        for (const auto &o : sim_.node(node).objects())
            if ((o.handle & 0x1FFFF) >= hsmsim::kFirstObjectNumber) out.push_back(o);
        return out;
    }

    // The users of one type as the management utility pages them: the
    // first page by the call without an index; while more follow, pages
    // from the index where the last one ended, until the next index is 0.
    // A page holds at most ten records, so the 36 CUs take four.
    static BackupSet::Users back_up_users(uint32_t s, uint32_t type) {
        BackupSet::Users u;
        u.type = type;
        // Room for one page: ten records of 132 bytes, 1320 in all.
        uint8_t buf[10 * 132];
        // Appends the page in buf to the set. It must run before the next call, which reuses buf.
        auto keep = [&](uint32_t record_size, uint32_t count) {
            u.record_size = record_size;
            u.records.insert(u.records.end(), buf, buf + count * record_size);
            u.count += count;
        };
        // Goes in as the size of the buffer and comes back as the size of one record, not of the
        // page; that is why it is passed to keep as the record size.
        uint32_t cap = sizeof buf, count = 0;
        uint32_t rc = Zym2BackupUsers(s, 0, buf, &cap, &count, type);
        EXPECT_TRUE(rc == 0 || rc == kStatusMoreFollow) << rc;
        // Status 0 means that this page was the only one. Any status other than 0 or more-follow
        // has already failed the expectation above, and the set is returned empty.
        if (rc != kStatusMoreFollow) {
            if (rc == 0) keep(cap, count);
            return u;
        }
        keep(cap, count);
        // The next page starts after the records read so far, so after a first page of ten the
        // index is 10. From then on the call itself moves the index forward.
        uint32_t index = u.count;
        // The index reaching 0 ends the loop; the limit of 50 pages keeps a node that never
        // reports 0 from hanging the test.
        for (int guard = 0; index != 0 && guard < 50; ++guard) {
            // The previous call left the record size here, so the capacity has to be set again for
            // each page.
            cap = sizeof buf;
            rc = Zym2BackupUsersFromIndex(s, 0, &index, buf, &cap, &count, type);
            EXPECT_TRUE(rc == 0 || rc == kStatusMoreFollow) << rc;
            if (rc != 0 && rc != kStatusMoreFollow) break;
            keep(cap, count);
        }
        EXPECT_EQ(index, 0u) << "paging did not end";
        return u;
    }

    // Takes every piece in one running backup on the given officer session. The checks only record
    // failures and go on, so the caller has to look at HasFailure() before using the set.
    BackupSet back_up(uint32_t s, const std::vector<uint64_t> &keys) {
        BackupSet b;
        EXPECT_EQ(Zym2BackupBeginWithPrecursor(s, 0, 1, &b.precursor), 0u);
        uint8_t buf[8192];
        // The first entry goes in as the capacity of the whole buffer. All three come back as the
        // lengths of the parts.
        uint32_t lens[3] = {sizeof buf, 0, 0};
        EXPECT_EQ(Zym2ExportKBK(s, buf, &lens[0], &lens[1], &lens[2], 0, 0), 0u);
        // The parts lie back to back in buf. Lengths 40, 24 and 12 would give the ranges 0 to 40,
        // 40 to 64 and 64 to 76; the step adds the current length before it moves i on.
        for (size_t i = 0, at = 0; i < 3; at += lens[i++])
            b.kbk.emplace_back(buf + at, buf + at + lens[i]);
        uint32_t len = sizeof buf;
        EXPECT_EQ(Zym2BackupConfig(s, 0, buf, &len), 0u);
        b.config.assign(buf, buf + len);
        for (uint32_t type : kTypes) b.users.push_back(back_up_users(s, type));
        for (uint64_t k : keys) {
            uint32_t need = 0;
            // Asks for the size first: a null buffer is refused, but the length needed is written
            // all the same, and the real call must then return exactly that length.
            EXPECT_EQ(Zym2BackupKey(s, 0, k, nullptr, &need), 0x40000206u);
            len = sizeof buf;
            EXPECT_EQ(Zym2BackupKey(s, 0, k, buf, &len), 0u);
            EXPECT_EQ(len, need);
            b.keys.emplace_back(buf, buf + len);
        }
        // The key loop left the length of the last piece in len, so it is set back to the full
        // buffer size.
        len = sizeof buf;
        EXPECT_EQ(Zym2BackupObject(s, 0, 1, 0, buf, &len), 0u);
        b.private_data.assign(buf, buf + len);
        // The digest is just a fixed 32-byte value, the length the call insists on. The signature
        // needs 256 bytes, as the layout test shows for the reply.
        uint8_t digest[32] = {1, 2, 3}, signature[256];
        len = sizeof buf;
        EXPECT_EQ(Zym2BackupEnd3(s, 0, 0, 1, digest, 32, buf, &len, signature), 0u);
        return b;
    }

    // Puts back what back_up collected, in the same order, between the begin and end calls made by
    // the test.
    void restore_rest(uint32_t s, const BackupSet &b) {
        // The KBK has to come before the keys: without A's KBK the target refuses A's key pieces
        // with kStatusKeyBlobRefused.
        EXPECT_EQ(Zym2ImportKBK(s, b.kbk[0].data(), b.kbk[1].data(), b.kbk[2].data(),
                                static_cast<uint32_t>(b.kbk[0].size()),
                                static_cast<uint32_t>(b.kbk[1].size()),
                                static_cast<uint32_t>(b.kbk[2].size()), 0, 0),
                  0u);
        EXPECT_EQ(Zym2RestoreConfig(s, 0, b.config.data(), static_cast<uint32_t>(b.config.size())),
                  0u);
        // Users go in before keys, since the token keys belong to cu1, whom B knows only after
        // this loop.
        for (const BackupSet::Users &u : b.users) {
            uint32_t restored = 0;
            // Takes the size of one record and the number of records, not the total size. The call
            // reports how many it restored, and that must be all of them.
            EXPECT_EQ(Zym2RestoreUsersFromIndex(s, 0, u.records.data(), u.record_size, &restored,
                                                u.count, 0),
                      0u);
            EXPECT_EQ(restored, u.count) << "type " << u.type;
        }
        for (const Bytes &k : b.keys) {
            uint64_t handle = 0;
            EXPECT_EQ(Zym2RestoreKey(s, 0, 1, k.data(), static_cast<uint32_t>(k.size()), &handle),
                      0u);
        }
        EXPECT_EQ(Zym2RestoreObject(s, 0, 1, 0, b.private_data.data(),
                                    static_cast<uint32_t>(b.private_data.size())),
                  0u);
    }
};

std::string hex(const Bytes &b) {
    std::string s;
    // Two hex digits and the terminator that snprintf writes.
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

// What a partition shows of itself: its information record's policy,
// limits and M values, its users as the list gives them, and the 32-byte
// digests over its key and user handles.
struct PartitionView {
    PartitionInfo info{};
    std::vector<UserListEntry> users;
    // Sized for SHA-256 before the calls in view_of write into them.
    Bytes key_digest = Bytes(32), user_digest = Bytes(32);
};

// Reads the view through an officer's session, so both nodes are judged by what their own calls
// return rather than by the test API.
PartitionView view_of(uint32_t s) {
    constexpr uint8_t kSha256 = 3;
    PartitionView v;
    // The length 11 counts the characters of the name without its terminator.
    EXPECT_EQ(Zym2GetPartitionInfo(s, "PARTITION_1", 11, &v.info), 0u);
    v.users.resize(200);
    // Goes in as the room for 200 entries and comes back as the number written. Its equality with
    // total shows that the list was not cut short; the vector is then shrunk so the comparison
    // sees only real entries.
    uint32_t count = 200, total = 0;
    EXPECT_EQ(Zym2ListUsers(s, 0, v.users.data(), &count, &total), 0u);
    EXPECT_EQ(count, total);
    v.users.resize(count);
    EXPECT_EQ(Zym2GetPartnKeyHandlesHash(s, kSha256, v.key_digest.data()), 0u);
    EXPECT_EQ(Zym2GetPartnUserHandlesHash(s, kSha256, v.user_digest.data()), 0u);
    return v;
}

// The first view is the source and gives the expected values, the second is the restored
// partition.
void expect_same_partition(const PartitionView &a, const PartitionView &b) {
    const PartitionInfo &x = a.info, &y = b.info;
    EXPECT_EQ(y.policy, x.policy);
    EXPECT_EQ(y.max_keys, x.max_keys);
    EXPECT_EQ(y.total_ssl_contexts, x.total_ssl_contexts);
    EXPECT_EQ(y.max_accelerators, x.max_accelerators);
    EXPECT_EQ(y.approval_mode, x.approval_mode);
    EXPECT_EQ(y.max_login_failures, x.max_login_failures);
    EXPECT_EQ(y.max_users, x.max_users);
    EXPECT_EQ(y.available_users, x.available_users);
    EXPECT_EQ(y.token_keys, x.token_keys);
    EXPECT_EQ(y.n_value, x.n_value);
    EXPECT_EQ(0, std::memcmp(y.m_values_0_to_4, x.m_values_0_to_4, sizeof x.m_values_0_to_4));
    EXPECT_EQ(0, std::memcmp(y.m_values_7_to_10, x.m_values_7_to_10, sizeof x.m_values_7_to_10));
    // Stops here on different sizes, as the loop below indexes both lists by the same number.
    ASSERT_EQ(b.users.size(), a.users.size());
    for (size_t i = 0; i < a.users.size(); ++i) {
        SCOPED_TRACE(a.users[i].name);
        // Compares whole entries byte for byte, so ids and types count as well as names, and both
        // nodes must list their users in the same order.
        EXPECT_EQ(0, std::memcmp(&b.users[i], &a.users[i], sizeof a.users[i]));
    }
    std::printf("key handle digest A %s B %s\nuser handle digest A %s B %s\n",
                hex(a.key_digest).c_str(), hex(b.key_digest).c_str(), hex(a.user_digest).c_str(),
                hex(b.user_digest).c_str());
    EXPECT_EQ(b.key_digest, a.key_digest);
    EXPECT_EQ(b.user_digest, a.user_digest);
}

// The main path. A is given keys, private data and settings, then backed up and viewed; B is
// restored from the pieces alone and compared with A by its calls, its object list, key check
// values, logins and private data.
TEST_F(BackupRoundTrip, PartitionMovesToAFreshNodeWithEqualKeysAndUsers) {
    std::vector<uint64_t> keys = make_keys();
    Bytes private_data(3000);
    // Byte i holds i modulo 256, so the pattern starts again at byte 256 and fills 3000 bytes.
    for (size_t i = 0; i < private_data.size(); ++i) private_data[i] = static_cast<uint8_t>(i);
    sim_.node(0).set_private_data("", private_data);
    // A's partition is configured apart from a fresh one.
    sim_.node(0).edit_state([](hsmsim::HsmState &st) {
        // If A kept the values of a fresh partition, equal settings after the restore would prove
        // nothing. The policy is checked to differ on B before the restore begins.
        hsmsim::PartitionSettings &p = st.partition("PARTITION_1").settings;
        p.policy = 0x13;
        p.key_store_size = 2048;
        p.ssl_contexts = 512;
        p.accelerators = 2;
        p.approval = 5;
    });
    uint32_t sa = officer_session();
    BackupSet b = back_up(sa, keys);
    // A failed backup leaves empty or short pieces, and the restore would then report errors that
    // only follow from it.
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(b.users[0].count, 36u);  // cu1, cu2, cu2fa and 33 more
    EXPECT_EQ(b.users[1].count, 2u);
    EXPECT_EQ(b.users[2].count, 1u);
    PartitionView view_a = view_of(sa);

    on(1);
    uint32_t sb = officer_session();
    // Without this check the later comparison could pass even if the configuration had never been
    // restored.
    EXPECT_NE(view_of(sb).info.policy, view_a.info.policy) << "B starts fresh";
    ASSERT_EQ(Zym2RestoreBeginWithPrecursor(sb, 0, 1, &b.precursor), 0u);
    restore_rest(sb, b);
    EXPECT_EQ(Zym2RestoreEnd(sb, 0, 0), 0u);
    expect_same_partition(view_a, view_of(sb));

    auto on_a = token_objects(0), on_b = token_objects(1);
    // Exactly the five keys from make_keys, which shows that nothing else counts as a token object
    // here.
    ASSERT_EQ(on_a.size(), keys.size());
    ASSERT_EQ(on_b.size(), on_a.size());
    for (size_t i = 0; i < on_a.size(); ++i) {
        SCOPED_TRACE(i);
        // Keys keep their handles across the restore. The check value loop relies on it, using A's
        // handles on B as well.
        EXPECT_EQ(on_b[i].handle, on_a[i].handle);
        EXPECT_EQ(on_b[i].key_class, on_a[i].key_class);
        EXPECT_EQ(on_b[i].key_type, on_a[i].key_type);
        EXPECT_EQ(on_b[i].owner, on_a[i].owner);
        EXPECT_EQ(on_b[i].value, on_a[i].value);
        EXPECT_EQ(on_b[i].attributes, on_a[i].attributes);
    }
    // The check values as each node's attribute call gives them.
    on(0);
    uint32_t ca = session_as("cu1");
    on(1);
    uint32_t cb = session_as("cu1");  // restored: logs in with its old password
    for (uint64_t k : keys) {
        // An attribute call goes to the node chosen last, so the node is switched before each of
        // the two reads.
        on(0);
        Bytes kcv_a = attribute(ca, k, 0x173);
        on(1);
        Bytes kcv_b = attribute(cb, k, 0x173);
        std::printf("key %#llx check value A %s B %s\n", static_cast<unsigned long long>(k),
                    hex(kcv_a).c_str(), hex(kcv_b).c_str());
        EXPECT_EQ(kcv_a, kcv_b);
    }
    // A sample across the kinds: a plain CU, one with two factors, the last of the bulk users, the
    // second officer and the auditor.
    for (const std::string name : {"cu1", "cu2fa", "bulk32", "co2", "au1"}) {
        hsmsim::UserStatus ua = user(name, 0), ub = user(name, 1);
        EXPECT_EQ(ub.id, ua.id) << name;
        EXPECT_EQ(ub.type, ua.type) << name;
        EXPECT_EQ(ub.two_factor, ua.two_factor) << name;
    }
    EXPECT_EQ(sim_.node(1).private_data(), private_data);
    on(1);
    // A login with the password set on A shows that the credentials came across, not just the name
    // and id.
    uint32_t bulk = session_as("bulk32");
    EXPECT_NE(bulk, 0u);
}

// Each damaged piece is offered to a restore that is running, so the refusal comes from the piece
// itself. The object count is taken again after the bad keys to show that none was added.
TEST_F(BackupRoundTrip, DamagedPiecesAndForeignKeysAreRefusedAndChangeNothing) {
    std::vector<uint64_t> keys = make_keys();
    on(0);
    BackupSet b = back_up(officer_session(), keys);
    ASSERT_FALSE(HasFailure());

    on(1);
    uint32_t s = officer_session();
    BackupPrecursor bent = b.precursor;
    // A single flipped bit in the mac must be noticed. The begin call with the intact record right
    // after it shows that the refusal does not block the restore.
    bent.mac[5] ^= 1;
    EXPECT_EQ(Zym2RestoreBeginWithPrecursor(s, 0, 1, &bent), kStatusTagMismatch);
    ASSERT_EQ(Zym2RestoreBeginWithPrecursor(s, 0, 1, &b.precursor), 0u);

    // Without A's KBK node B cannot open A's keys.
    uint64_t handle = 0;
    const Bytes &k = b.keys[0];
    EXPECT_EQ(Zym2RestoreKey(s, 0, 1, k.data(), static_cast<uint32_t>(k.size()), &handle),
              kStatusKeyBlobRefused);
    EXPECT_TRUE(token_objects(1).empty());

    // The same key piece that was just refused goes in now, because restore_rest imports A's KBK
    // first.
    restore_rest(s, b);
    size_t count = token_objects(1).size();
    ASSERT_EQ(count, keys.size());
    Bytes flipped = k;
    // Flips one bit in the middle of the piece and leaves its length intact, unlike the shortened
    // pieces below.
    flipped[flipped.size() / 2] ^= 0x40;
    EXPECT_EQ(
        Zym2RestoreKey(s, 0, 1, flipped.data(), static_cast<uint32_t>(flipped.size()), &handle),
        kStatusKeyBlobRefused);
    // Pieces cut by 20 bytes or down to 10 must fail, but which status they give is left open.
    EXPECT_NE(Zym2RestoreKey(s, 0, 1, k.data(), static_cast<uint32_t>(k.size() - 20), &handle), 0u);
    EXPECT_NE(Zym2RestoreKey(s, 0, 1, k.data(), 10, &handle), 0u);
    EXPECT_EQ(token_objects(1).size(), count);
    Bytes bad_object = b.private_data;
    bad_object.back() ^= 1;
    EXPECT_EQ(
        Zym2RestoreObject(s, 0, 1, 0, bad_object.data(), static_cast<uint32_t>(bad_object.size())),
        kStatusTagMismatch);
    Bytes bad_user = b.users[2].records;
    // The AU list holds a single record, so changing byte 40 damages that record and a count of 1
    // sends the whole list.
    bad_user[40] ^= 1;
    EXPECT_EQ(Zym2RestoreUsers(s, 0, bad_user.data(), b.users[2].record_size, 1, 0),
              kStatusTagMismatch);
    // The restore is still running after all the refusals and can be ended normally.
    EXPECT_EQ(Zym2RestoreEnd(s, 0, 0), 0u);
}

// The counterpart to the token key case: the KBK is again not imported, but a session key gives
// 557 where a token key gives 556.
TEST_F(BackupRoundTrip, ASessionKeyPieceThatDoesNotOpenIs557) {
    on(0);
    uint32_t cu = session_as("cu1");
    KeyGenArgs k = secret(cu, KEY_TYPE_AES, 16, "session");
    // Turns the key into a session key. The CU's session stays open during the backup, since a
    // session key lives no longer than its session.
    k.attrs.token = 0;
    uint64_t key = generate(k);
    uint32_t s = officer_session();
    BackupPrecursor p{};
    ASSERT_EQ(Zym2BackupBeginWithPrecursor(s, 0, 1, &p), 0u);
    uint8_t buf[4096];
    uint32_t len = sizeof buf;
    ASSERT_EQ(Zym2BackupKey(s, 0, key, buf, &len), 0u);
    EXPECT_EQ(Zym2BackupEnd(s, 0, 0), 0u);
    on(1);
    uint32_t t = officer_session();
    ASSERT_EQ(Zym2RestoreBeginWithPrecursor(t, 0, 1, &p), 0u);
    uint64_t handle = 0;
    EXPECT_EQ(Zym2RestoreKey(t, 0, 1, buf, len, &handle), 557u) << "B holds its own KBK";
    EXPECT_EQ(Zym2RestoreEnd(t, 0, 0), 0u);
}

// Walks through the states: a key before any begin is refused with 0x82, a CU cannot begin (0xA7),
// the officer can, and after the end a piece is refused with 0x82 again.
TEST_F(BackupRoundTrip, PiecesNeedARunningBackupAndAnOfficer) {
    std::vector<uint64_t> keys = make_keys();
    on(0);
    uint32_t s = officer_session();
    uint8_t buf[4096];
    uint32_t len = sizeof buf;
    EXPECT_EQ(Zym2BackupKey(s, 0, keys[0], buf, &len), 0x82u);
    uint32_t cu = session_as("cu1");
    BackupPrecursor p{};
    EXPECT_EQ(Zym2BackupBeginWithPrecursor(cu, 0, 1, &p), 0xA7u);
    ASSERT_EQ(Zym2BackupBeginWithPrecursor(s, 0, 1, &p), 0u);
    // With the backup running, a handle that names no key gives a status of its own, 169, instead
    // of the 0x82 for no running backup.
    EXPECT_EQ(Zym2BackupKey(s, 0, 0x7777, buf, &len), 169u);
    // Too short for the configuration on purpose. The call refuses and writes the size it needs
    // into len, which must then be above 8.
    len = 8;
    EXPECT_EQ(Zym2BackupConfig(s, 0, buf, &len), 0x4000020eu);
    EXPECT_GT(len, 8u);
    EXPECT_EQ(Zym2BackupEnd(s, 0, 0), 0u);
    // Back to the full size, so that the refusal below can only come from the ended backup and not
    // from a short buffer.
    len = sizeof buf;
    EXPECT_EQ(Zym2BackupConfig(s, 0, buf, &len), 0x82u);
}

// The slot record 251 answers: the primary slot, the shares stored, then
// per slot {slot, present, SHA-256 of the key}.
struct SlotView {
    uint8_t primary = 0;
    uint32_t shares = 0;
    struct Slot {
        uint8_t number = 0;
        bool present = false;
        Bytes check;
    } slots[3];
};

// Asks for all slots with the selector 255 and takes the record apart by fixed offsets.
SlotView slot_view(uint32_t s) {
    KbkSlotInfo info{};
    SlotView v;
    EXPECT_EQ(Zym2GetKBKSlotInfo(s, 255, 0, &info), 0u);
    v.primary = info.bytes[0];
    // The share count is a big-endian word in bytes 1 to 4: the bytes 0, 0, 0, 1 give 1.
    v.shares = static_cast<uint32_t>(info.bytes[1]) << 24 | info.bytes[2] << 16 |
               info.bytes[3] << 8 | info.bytes[4];
    for (size_t i = 0; i < 3; ++i) {
        // A slot entry takes 34 bytes, one for the number, one for the presence and 32 for the
        // digest, so the three entries start at 8, 42 and 76.
        const uint8_t *p = info.bytes + 8 + 34 * i;
        v.slots[i] = {p[0], p[1] != 0, Bytes(p + 2, p + 34)};
    }
    return v;
}

// Uses the digest in slot 1 as the mark of a node's key: it differs between the nodes at first,
// stays the same after a refused import and equals A's after a good one.
TEST_F(BackupRoundTrip, KeyBackupKeySlotsShowTheImportedKeyAndThePrimary) {
    on(0);
    uint32_t sa = officer_session();
    SlotView a = slot_view(sa);
    EXPECT_EQ(a.primary, 1);
    EXPECT_EQ(a.shares, 0u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a.slots[i].number, i + 1);
    EXPECT_TRUE(a.slots[0].present);
    EXPECT_FALSE(a.slots[1].present);
    // A slot without a key shows a digest of 32 zero bytes.
    EXPECT_EQ(a.slots[1].check, Bytes(32, 0));
    // An empty slot cannot become the primary one.
    EXPECT_EQ(Zym2SetKBKPrimary(sa, 2), 0x81u);
    EXPECT_EQ(Zym2SetKBKPrimary(sa, 1), 0u);
    uint8_t x[16] = {1}, y[16] = {2};
    // Storing a share raises the count from 0 to 1.
    EXPECT_EQ(Zym2StoreKBKShare(sa, 0, 0, 0, x, sizeof x, y, sizeof y), 0u);
    EXPECT_EQ(slot_view(sa).shares, 1u);

    uint8_t buf[4096];
    uint32_t lens[3] = {sizeof buf, 0, 0};
    ASSERT_EQ(Zym2ExportKBK(sa, buf, &lens[0], &lens[1], &lens[2], 0, 0), 0u);
    on(1);
    uint32_t sb = officer_session();
    SlotView before = slot_view(sb);
    EXPECT_NE(before.slots[0].check, a.slots[0].check) << "each node makes its own";
    // A damaged share is refused and the node keeps its own key.
    Bytes bent(buf, buf + lens[0] + lens[1] + lens[2]);
    // Hits byte 30 of the second part, since lens[0] is where that part begins. The first and
    // third parts stay intact.
    bent[lens[0] + 30] ^= 1;
    EXPECT_EQ(Zym2ImportKBK(sb, bent.data(), bent.data() + lens[0],
                            bent.data() + lens[0] + lens[1], lens[0], lens[1], lens[2], 0, 0),
              0x12Cu);
    EXPECT_EQ(slot_view(sb).slots[0].check, before.slots[0].check);
    ASSERT_EQ(Zym2ImportKBK(sb, buf, buf + lens[0], buf + lens[0] + lens[1], lens[0], lens[1],
                            lens[2], 0, 0),
              0u);
    EXPECT_EQ(slot_view(sb).slots[0].check, a.slots[0].check);
    // A CU may not look.
    on(0);
    KbkSlotInfo info{};
    // The officer is allowed this call; for a CU it fails with 0xA7, the status a CU also gets for
    // beginning a backup.
    EXPECT_EQ(Zym2GetKBKSlotInfo(session_as("cu1"), 255, 0, &info), 0xA7u);
}

// An import that carries no key bytes (the SDK refuses to send one; a
// request made by hand does) is refused and the node keeps its key.
TEST_F(BackupRoundTrip, AKeyBackupKeyImportWithoutKeyBytesChangesNothing) {
    on(0);
    uint32_t s = officer_session();
    SlotView before = slot_view(s);
    uint8_t body[40] = {}, reply[16] = {};
    // Writes the session handle big-endian at offset 12, high byte first: the shifts run 24, 16,
    // 8, 0.
    for (int i = 0; i < 4; ++i) body[12 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
    // The low byte of the big-endian mode word at 20.
    body[23] = 3;  // a mode without parts; the key length at 28 stays 0
    ApiRequest req{};
    req.opcode = 167;
    req.sess_handle = s;
    req.timeout_s = 120;
    req.in_ptr[0] = body;
    req.in_size[0] = sizeof body;
    req.n_in = 1;
    req.out_ptr[0] = reply;
    req.out_size[0] = sizeof reply;
    req.n_out = 1;
    // The sizes are given twice, in dlen and rlen and again in param1 and param2, and must agree
    // with the buffers above.
    req.dlen = req.param1 = sizeof body;
    req.rlen = req.param2 = sizeof reply;
    // The return value only tells that the request was handled. The node's own answer is in
    // req.status, which is checked next and must not be 0.
    ASSERT_EQ(kst_mgmt_request_handler_func_pointer(0, 0, &req), 0u);
    EXPECT_NE(req.status, 0u);
    EXPECT_EQ(slot_view(s).slots[0].check, before.slots[0].check);
}

}  // namespace
}  // namespace keytrip

// Key operations of the utility's client against three simulated nodes:
// find all keys page by page, the key-diff map, the list's bounds, and the
// partition's fixed key, checked against what the node keeps.
#include <openssl/sha.h>

#include <fstream>
#include <iterator>

#include "hook_tap.h"
#include "key_ops.h"
#include "ops_common.h"
#include "ops_fixture.h"

namespace mgmttest {

namespace {

using amberw::Bytes;

constexpr uint16_t kFindAsCount = 206;
constexpr size_t kListEntry = 9;

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

class Keys : public OpsCluster {
  protected:
    void SetUp() override {
        OpsCluster::SetUp();
        for (size_t i = 0; i < sim_->size(); ++i)
            sim_->node(i).edit_state(
                [](hsmsim::HsmState &st) { st.partition("PARTITION_1").objects.clear(); });
        connect_all();
    }

    // Secret keys numbered first..last on a node, owned by the crypto user.
    void provision(size_t node, uint32_t first, uint32_t last) {
        for (uint32_t n = first; n <= last; ++n) {
            hsmsim::KeyProvision k;
            k.handle = n;
            k.key_class = 4;
            k.key_type = 31;
            k.value.assign(32, static_cast<uint8_t>(n));
            k.owner = kCuName;
            ASSERT_EQ(sim_->node(node).provision_key(k), 0u) << n;
        }
    }
    void login_cu_everywhere() {
        for (int id = 0; id < 3; ++id)
            ASSERT_EQ(login(id, "CU", kCuName, kCuPassword), 0) << last_out_;
    }
    uint64_t finds(uint32_t node = 0) {
        return sim_->log().count(node, MSG_CLASS_MGMT, kFindAsCount).requests;
    }
};

TEST(KeyFlags, LettersInTheirOrder) {
    struct Case {
        uint8_t flags;
        const char *text;
    } cases[] = {{0, ""},      {1, "(t)"},   {2, "(s)"},    {4, "(o)"},
                 {5, "(o,t)"}, {6, "(o,s)"}, {7, "(o,t,s)"}};
    for (const Case &c : cases) EXPECT_EQ(amberw::key_flag_text(c.flags), c.text) << int(c.flags);
}

// 900 keys come in one page, 901 in two; the pages name their index ranges.
TEST_F(Keys, FindAllKeysPageByPage) {
    provision(0, 1, 900);
    login_cu_everywhere();
    const std::string path = dir_->file("keys.txt");
    for (uint32_t total : {900u, 901u}) {
        SCOPED_TRACE(total);
        if (total == 901) provision(0, 901, 901);
        std::remove(path.c_str());
        const uint64_t before = finds();
        std::string out =
            captured([&] { EXPECT_EQ(amberw::findAllKeysCommand(server(0), 0, path.c_str()), 0); });
        const std::string text = file_text(path);
        EXPECT_TRUE(has(text, "findAllKeys on server 0(127.0.0.1):\nNumber of keys found " +
                                  std::to_string(total) + "\n"))
            << text.substr(0, 200);
        EXPECT_EQ(count_of(text, "number of keys matched from start index "),
                  total == 900 ? 1u : 2u);
        EXPECT_TRUE(has(text, "number of keys matched from start index 0::899\n"));
        if (total == 901)
            EXPECT_TRUE(has(text, "number of keys matched from start index 900::900\n"));
        EXPECT_TRUE(has(text, "(o)")) << "the user's own keys";
        EXPECT_EQ(finds() - before, total == 900 ? 2u : 3u) << "the count and one request a page";
    }
    std::string out = captured(
        [&] { EXPECT_EQ(amberw::findAllKeysWithHashCommand(server(0), 0, path.c_str()), 0); });
    EXPECT_TRUE(has(file_text(path), "Key Hash:\n0x")) << out;
}

// The map: a key on every node lists every node id, a key only on the
// source lists the source's alone; a handle the source lacks is refused.
TEST_F(Keys, KeyDiffMap) {
    for (size_t node = 0; node < 3; ++node) provision(node, 10, 10);
    provision(0, 11, 11);
    login_cu_everywhere();
    const std::string path = dir_->file("diff.txt");
    std::remove(path.c_str());
    std::string out =
        captured([&] { EXPECT_EQ(amberw::dump_key_sync_info(server(0), 0, path.c_str()), 0); });
    EXPECT_EQ(out, "Number of keys found 2\n");
    std::string all, only;
    for (int id = 0; id < 32; ++id)
        if (amberw::ServerConn *s = server(id)) all += std::to_string(s->node_id) + ",";
    only = std::to_string(server(0)->node_id) + ",";
    const uint64_t h10 = server(0)->key_handles[0], h11 = server(0)->key_handles[1];
    EXPECT_EQ(file_text(path), "Key Handle\tSynced On\n" + std::to_string(h10) + "\t\t" + all +
                                   "\n" + std::to_string(h11) + "\t\t" + only + "\n");
    std::remove(path.c_str());
    out = captured(
        [&] { EXPECT_EQ(amberw::dump_key_sync_info_for_kh(server(0), h11, 0, path.c_str()), 0); });
    EXPECT_EQ(file_text(path),
              "Key Handle\tSynced On\n" + std::to_string(h11) + "\t\t" + only + "\n");
    out = captured(
        [&] { EXPECT_EQ(amberw::dump_key_sync_info_for_kh(server(0), 12345, 0, nullptr), -1); });
    EXPECT_EQ(out, "Given key 12345 doesn't exist on the source node\n");
}

// More keys than the list holds are refused from the count; pages that
// keep coming past the buffer stop there instead of overrunning it.
TEST_F(Keys, KeyListBounds) {
    login_cu_everywhere();
    {
        HookTap tap([](ApiRequest *req, uint32_t rc) {
            if (req->opcode == kFindAsCount)
                amberw::put_be32(static_cast<uint8_t *>(req->out_ptr[0]) + 16, 102401);
            return rc;
        });
        int32_t count = 0;
        std::string out = captured([&] {
            EXPECT_EQ(amberw::get_node_keys(server(0), 0, server(0)->key_handles, &count), -1);
        });
        EXPECT_EQ(out, "findAllKeys failed: unable to handle 102401 of keys\n");
    }
    // A count of 5, then full pages with "more" for ever.
    int calls = 0;
    HookTap tap([&calls](ApiRequest *req, uint32_t) -> uint32_t {
        if (req->opcode != kFindAsCount) return 0;
        auto *reply = static_cast<uint8_t *>(req->out_ptr[0]);
        if (calls++ == 0) {
            amberw::put_be32(reply, 0);
            amberw::put_be32(reply + 16, 5);
            req->status = 0;
            return 0;
        }
        amberw::put_be32(reply, 183);
        amberw::put_be32(reply + 16, amberw::kKeyPage);
        auto *list = static_cast<uint8_t *>(req->out_ptr[1]);
        std::memset(list, 0, amberw::kKeyPage * kListEntry);
        req->out_size[0] = 24;
        req->out_size[1] = static_cast<uint32_t>(amberw::kKeyPage * kListEntry);
        req->status = 183;
        return 183;
    });
    int32_t count = 0;
    std::string out = captured([&] {
        EXPECT_EQ(amberw::get_node_keys(server(0), 0, server(0)->key_handles, &count), -1);
    });
    EXPECT_EQ(out, "findAllKeys failed: unable to handle 102600 of keys\n");
}

// The fixed key: under RSA-OAEP with the HSM certificate's key (type 35),
// or as the owner signed it (type 66); the node keeps it and its check
// value. A certificate that yields no key sends nothing.
TEST_F(Keys, FixedKeyStoredBothWays) {
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    const std::string key_file = dir_->file("fixed.key");
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
    std::ofstream(key_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(key.data()), key.size());
    auto kept = [&]() {
        Bytes k, kcv;
        sim_->node(0).edit_state([&](hsmsim::HsmState &st) {
            k.assign(st.backup().fixed_key.begin(), st.backup().fixed_key.end());
            kcv = st.backup().fixed_kcv;
        });
        return std::make_pair(k, kcv);
    };
    std::string out = captured(
        [&] { EXPECT_EQ(amberw::store_fixed_key(server(0), key_file.c_str(), 1, 0, nullptr), 0); });
    EXPECT_EQ(out, "");
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(key.data(), key.size(), digest);
    EXPECT_EQ(kept().first, key);
    EXPECT_EQ(kept().second, Bytes(digest, digest + 3));

    // Type 66: the key file as it is, with the owner's signature of it.
    Bytes wrapped(48, 0x77);
    std::ofstream(key_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(wrapped.data()), wrapped.size());
    Bytes sig = sign_sha256(pki_->e2e_owner_ca_key, wrapped.data(), wrapped.size());
    const std::string sig_file = dir_->file("fixed.sig");
    std::ofstream(sig_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(sig.data()), sig.size());
    out = captured([&] {
        EXPECT_EQ(amberw::store_fixed_key(server(0), key_file.c_str(), 1, 1, sig_file.c_str()), 0);
    });
    EXPECT_EQ(kept().first, wrapped) << out;
    // A signature of other bytes is refused and leaves the key as it was.
    sig[sig.size() / 2] ^= 1;
    std::ofstream(sig_file, std::ios::binary)
        .write(reinterpret_cast<const char *>(sig.data()), sig.size());
    std::ofstream(key_file, std::ios::binary) << "other bytes";
    out = captured([&] {
        EXPECT_EQ(amberw::store_fixed_key(server(0), key_file.c_str(), 1, 1, sig_file.c_str()),
                  0x81);
    });
    EXPECT_EQ(kept().first, wrapped);
    EXPECT_TRUE(has(violations(), "fixed key of type 66 does not open"));

    // The HSM certificate does not parse: nothing goes out.
    const uint64_t stores = sim_->log().count(0, MSG_CLASS_MGMT, 217).requests;
    HookTap tap([](ApiRequest *req, uint32_t rc) {
        if (req->req_class == 9 && req->opcode == 4 && req->n_out > 1)
            std::memset(req->out_ptr[1], 'x', req->out_size[1]);
        return rc;
    });
    out = captured([&] {
        EXPECT_EQ(amberw::store_fixed_key(server(0), key_file.c_str(), 1, 0, nullptr), -1);
    });
    EXPECT_EQ(out, "storeFixedKey failed: unable to write certificate\n");
    EXPECT_EQ(sim_->log().count(0, MSG_CLASS_MGMT, 217).requests, stores);
}

}  // namespace

}  // namespace mgmttest

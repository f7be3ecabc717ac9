// What the key command suites share: a logged-in script run on a
// pseudo-terminal, handles picked out of a transcript, the nodes' key
// objects, and host keys and files made with OpenSSL.
#ifndef KEYUTIL_TESTS_KEY_RIG_H
#define KEYUTIL_TESTS_KEY_RIG_H

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell_rig.h"

namespace keytest {

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every number a pattern's first group matches, in order.
inline std::vector<uint64_t> numbers_after(const std::string &text, const std::string &pattern) {
    std::vector<uint64_t> out;
    std::regex re(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back(std::strtoull((*it)[1].str().c_str(), nullptr, 10));
    return out;
}

// The PEM SubjectPublicKeyInfo of a key.
inline std::string public_pem(EVP_PKEY *key) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    return pem;
}
inline std::string private_pem(EVP_PKEY *key) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    return pem;
}

// Runs a shell command line; its standard output.
inline std::string host_command(const std::string &line) {
    std::string out;
    FILE *p = popen(line.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// The attributes of an object listing ({0; count; total} then entries
// {u32 id; u32 length; value}) by id.
inline std::map<uint32_t, std::vector<uint8_t>> listing_attributes(const std::vector<uint8_t> &b) {
    std::map<uint32_t, std::vector<uint8_t>> out;
    auto be32 = [&](size_t at) {
        return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
               b[at + 3];
    };
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t id = be32(at), len = be32(at + 4);
        if (at + 8 + len > b.size()) break;
        out[id].assign(b.begin() + static_cast<long>(at + 8),
                       b.begin() + static_cast<long>(at + 8 + len));
        at += 8 + len;
    }
    return out;
}

// A suite whose commands run in a script after a login as cu1.
class KeyShellSuite : public ClusterSuite<false> {
  protected:
    // The script's transcript from the first command after the login. A
    // script exits 1 when one of its commands failed.
    std::string run(const std::string &commands, int exit_code = 0,
                    std::vector<awtest::PtyStep> more = {}) {
        std::vector<awtest::PtyStep> steps = password_steps(roadtest::kPassword);
        steps.insert(steps.end(), more.begin(), more.end());
        awtest::PtyRun r =
            run_logged_in_pty({"scriptfile", script("loginHSM -u CU -s cu1\n" + commands)}, steps);
        EXPECT_EQ(r.exit_code, exit_code) << r.screen;
        std::string text = normalise(r.screen);
        size_t after = text.find("Command String: ", text.find("Zym3LoginHSM"));
        return after == std::string::npos ? text : text.substr(after);
    }
    std::string path(const std::string &name) { return dir_.file(name); }
    // Requests of one class-V opcode that reached the nodes.
    size_t requests(uint16_t opcode) {
        size_t n = 0;
        for (uint32_t i = 0; i < 3; ++i) n += sim().log().count(i, 'V', opcode).requests;
        return n;
    }
    // A node's live (not deleted) object of a handle.
    std::optional<hsmsim::ObjectListing> object(uint32_t node, uint64_t handle) {
        for (const hsmsim::ObjectListing &l : sim().node(node).objects())
            if (l.handle == handle && !l.tombstoned) return l;
        return std::nullopt;
    }
    bool on_node(uint32_t node, uint64_t handle) { return object(node, handle).has_value(); }
    size_t nodes_holding(uint64_t handle) {
        size_t n = 0;
        for (uint32_t i = 0; i < 3; ++i) n += on_node(i, handle);
        return n;
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    void clear_faults() {
        for (uint32_t i = 0; i < 3; ++i) sim().node(i).faults().clear();
    }
    void TearDown() override { clear_faults(); }
};

}  // namespace keytest

#endif

// Fuzz target: the certificate and quorum-key files. The first byte picks
// the reader; the rest, split at each "\n--\n", are its files: storeCert's
// certificate; rotateCert's three files; registerMofnPubKey's PEM private
// key; registerQuorumPubKey's verification string, signature and PEM
// public key. What a reader takes stays within its limits.
#include "quorum_files.h"
#include "scratch_files.h"

namespace {

constexpr size_t kStoreMax = 8600, kRotateMax = 4096, kTextMax = 245;

void rotate(const std::vector<std::string> &p) {
    const std::string a = fuzzscratch::put("potac", p[0]), b = fuzzscratch::put("poac", p[1]),
                      s = fuzzscratch::put("sig", p[2]);
    amberw::RotateFiles f;
    if (amberw::load_rotate_files(a.c_str(), b.c_str(), s.c_str(), &f) != 0) return;
    for (const amberw::ByteList *l : {&f.owner_cert, &f.partition_cert, &f.signature})
        if (l->empty() || l->size() > kRotateMax) std::abort();
}

void quorum(const std::vector<std::string> &p) {
    const std::string t = fuzzscratch::put("text", p[0]), s = fuzzscratch::put("qsig", p[1]),
                      k = fuzzscratch::put("pub.pem", p[2]);
    amberw::QuorumKeyFiles f;
    if (amberw::load_quorum_key_files(t.c_str(), s.c_str(), k.c_str(), &f) != 0) return;
    if (f.text.empty() || f.text.size() > kTextMax) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzscratch::InFolder in_folder;
    if (size == 0) return 0;
    const std::vector<std::string> p = fuzzscratch::split(data + 1, size - 1, 3);
    switch (data[0] % 4) {
        case 0: {
            amberw::ByteList cert;
            const std::string c = fuzzscratch::put("cert", p[0]);
            if (amberw::load_store_cert(c.c_str(), &cert) == 0 && cert.size() > kStoreMax)
                std::abort();
            break;
        }
        case 1:
            rotate(p);
            break;
        case 2: {
            uint8_t block[amberw::kRsaBlockLen], sig[amberw::kRsaSignatureLen];
            const std::string k = fuzzscratch::put("key.pem", p[0]);
            amberw::load_mofn_key(k.c_str(), p[1].c_str(), block, sig);
            break;
        }
        default:
            quorum(p);
    }
    return 0;
}

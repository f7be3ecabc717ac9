// The files the quorum and certificate commands read from the operator:
// the approval template with the token and approval files it names, token
// files, certificate files and the key files of a quorum key registration.
// Each reader prints the command's message and returns non-zero when the
// command must end before anything is sent. Shell thread.
#ifndef AMBERW_QUORUM_FILES_H
#define AMBERW_QUORUM_FILES_H

#include <cstdint>
#include <vector>

namespace amberw {

using ByteList = std::vector<uint8_t>;

constexpr uint32_t kMaxApprovals = 8, kMaxTokens = 32;
constexpr uint32_t kRsaBlockLen = 512, kRsaSignatureLen = 256;

// What an approval template asks: an optional single token, the tokens of
// the multi-token file and one 289-byte record per approval.
struct ApprovalRequest {
    ByteList single;  // empty: no single token
    ByteList tokens;
    ByteList approvals;
    uint32_t token_count = 0;
    uint32_t approval_count = 0;
};
// `global`: a single token file is refused.
int load_approval_request(const char *path, bool global, ApprovalRequest *out);

// A token file read whole: 0 (empty for an empty file), else non-zero.
int load_token_file(const char *path, ByteList *out);

// A certificate for storeCert, at most 8600 bytes.
int load_store_cert(const char *path, ByteList *out);

// rotateCert's three files (owner certificate, partition certificate,
// signature), each 1..4096 bytes.
struct RotateFiles {
    ByteList owner_cert, partition_cert, signature;
};
int load_rotate_files(const char *owner, const char *partition, const char *signature,
                      RotateFiles *out);

// registerMofnPubKey: the public key block of an RSA private key of 2041
// to 2048 bits and its signature of SHA-256 over the tag.
int load_mofn_key(const char *key_path, const char *tag, uint8_t block[kRsaBlockLen],
                  uint8_t signature[kRsaSignatureLen]);

// registerQuorumPubKey: the public key block, the 256-byte signature file
// and the 1..245-byte verification string.
struct QuorumKeyFiles {
    uint8_t block[kRsaBlockLen];
    uint8_t signature[kRsaSignatureLen];
    ByteList text;
};
int load_quorum_key_files(const char *text_path, const char *signature_path, const char *key_path,
                          QuorumKeyFiles *out);

}  // namespace amberw

#endif

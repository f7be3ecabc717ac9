// Attestation of an answer: the last 256 bytes of the attested output are an
// RSA-2048 PKCS#1 type-1 block around the raw SHA-256 of the output bytes
// before them, as the caller holds them. One key serves a whole simulated
// cluster: the PEM file its configuration names, else one RSA-2048 key the
// process makes when first needed. Keys are loaded once and shared under a
// lock; any thread.
#ifndef HSMSIM_ATTESTATION_H
#define HSMSIM_ATTESTATION_H

#include <string>

#include "attr_codec.h"
#include "key_object.h"

namespace hsmsim {

constexpr size_t kAttestationLen = 256, kCreationAttestationLen = 952;

// The key of `pem_path` ("" for the process's own); null when the file
// holds no RSA-2048 private key.
PKey attestation_key(const std::string &pem_path);
// Whether attestation_key of `pem_path` has been asked for before (made,
// loaded, or failed), so a later call finds it at once.
bool attestation_key_tried(const std::string &pem_path);
// Its public half as a DER SubjectPublicKeyInfo, for tests and the control
// interface.
AttrBytes attestation_public_der(const std::string &pem_path);

// Pads (or cuts) `out` to `covered` bytes and appends the 256-byte
// signature over them. False when the key cannot sign.
bool append_attestation(const std::string &pem_path, AttrBytes *out, size_t covered);

// The attestation block of a key creation, which the caller checks on its
// own: `out` padded to `covered`, then `block` bytes: `record` (cut to fit,
// zero-padded) and the signature over that record part.
bool append_block_attestation(const std::string &pem_path, AttrBytes *out, size_t covered,
                              size_t block, const AttrBytes &record);

}  // namespace hsmsim

#endif

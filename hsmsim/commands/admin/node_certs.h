// The certificates a node presents for certificate authentication: HSM (2),
// PARTITION (8) and PARTITION_CERT_ISSUED_BY_HSM (16), made on first use
// and signed by the simulated cluster's CA key (the key that signs
// attestations): 2 and 8 for one RSA-2048 key of the node,
// 16 for the attestation key itself, so replies verify against it. The
// check of a peer's chain of certificates against that key.
#ifndef HSMSIM_NODE_CERTS_H
#define HSMSIM_NODE_CERTS_H

#include <openssl/evp.h>

#include "command_table.h"

namespace hsmsim {

// The certificate type of the partition owner's certificate.
constexpr uint32_t kOwnerCertType = 4;

// The certificate of a PEM file as DER; empty when the file holds none.
Bytes certificate_file_der(const std::string &path);
// The node's RSA-2048 key of its HSM (2) and partition (8) certificates,
// made on first use; null when it cannot be made.
EVP_PKEY *node_cert_key(CommandCtx &ctx);
// The node's certificate key for a handler that needs it. Making it takes
// long enough on a loaded machine to stall the node's loop past the daemon's
// read time-out, so a node makes it on its engine: the answer hands the
// generation off (false) and the handler runs again, the key then kept by
// the node. True when the handler may go on (the key at hand, or one
// computed in place as unit harnesses do).
bool node_cert_key_at_hand(CommandCtx &ctx, Answer &a);
// Makes the three certificates the node lacks; false when it cannot.
bool ensure_node_certs(CommandCtx &ctx);
// The private key of the partition certificate (type 8), its certificates
// made first; nullptr when they cannot be. The node keeps it.
EVP_PKEY *partition_cert_key(CommandCtx &ctx);
// The PEM text of a DER certificate; empty when it is not one.
Bytes certificate_pem(const Bytes &der);
// Every certificate of `chain` (DER or PEM, one after another, at least
// one) is signed by the cluster's CA key.
bool chain_verifies(const CommandCtx &ctx, const uint8_t *chain, size_t len);

}  // namespace hsmsim

#endif

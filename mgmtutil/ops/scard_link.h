// The smart-card utility's link as the management utility serves it: one
// link per batch of card commands (listen on demand, one accept, optional
// TLS, the version hello), whole frames both ways, closed at the batch end.
// Shell thread only; one frame in flight at a time.
#ifndef AMBERW_SCARD_LINK_H
#define AMBERW_SCARD_LINK_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

namespace amberw {

constexpr size_t kScardFrameSize = 8213;
constexpr uint32_t kScardFailed = 128;
constexpr size_t kScardSignatureSize = 256;
constexpr size_t kScardCertArea = 8192, kScardDataArea = 4096;
constexpr int kScardWaitSeconds = 30;

// One fixed-size command or answer of the link (little-endian words).
struct ScardFrameBuf {
    uint8_t bytes[kScardFrameSize];
};

extern SSL *scard_ssl;
extern int scard_init_done;
extern int scard_last_command;

void scard_first_command();
void scard_end_commands();
void scard_shutdown();
int scard_init();
int transfer_scard_data_over_network(const ScardFrameBuf *request, ScardFrameBuf *answer);

// Card commands; the caller frees the signature (256 bytes) with free().
uint8_t *scard_get_signature(const uint8_t *data, size_t len);
int scard_send_cert(const uint8_t *cert, uint32_t len, uint32_t arg);
int scard_get_cert(uint8_t *buf, uint32_t *len, uint32_t arg);
int scard_send_random(const uint8_t *data, uint32_t len);
int scard_send_kek(const uint8_t *data, uint32_t len);
int scard_send_kbk(const uint8_t *data, uint32_t len);
int scard_get_random(uint8_t *buf, uint32_t *len);
int scard_get_kek(uint8_t *buf, uint32_t *len);
int scard_get_kbk(uint8_t *buf, uint32_t *len);
int scard_send_end(int force);

}  // namespace amberw

#endif

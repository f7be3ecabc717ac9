// Internal to the smart-card hello (scard_handshake.cpp).
#ifndef ZYM3_SCARD_HANDSHAKE_H
#define ZYM3_SCARD_HANDSHAKE_H

// How long one direction of the hello (sending the own hello, or reading the
// peer's 10 bytes) may take in all, in milliseconds; tests shorten it.
extern int scard_peer_wait_ms;

#endif

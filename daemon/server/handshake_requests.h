/* The three requests the server handshake sends end to end, built through
 * the SDK's daemon-build serialiser as the session API lays them out:
 * authorize session (221), HSM information (148) and partition information
 * (162). This is their current form until the SDK's session API provides
 * its own builders; each returns the whole built message (header and body,
 * one malloc'd block the caller frees) in *msg. Pure; any thread. */
#ifndef AW_SERVER_HANDSHAKE_REQUESTS_H
#define AW_SERVER_HANDSHAKE_REQUESTS_H

#include <cstdint>

#include "zym2_status.h"

/* 221: handle & 0x3fffffff as request session; input {12 zero; handle BE;
 * 4 zero; session BE}; one 16-byte output. */
StatusCode hs_build_authorize_session(uint32_t handle, uint32_t session, uint8_t **msg);

/* 148: no input, one 732-byte output. */
StatusCode hs_build_get_hsm_info(uint32_t handle, uint8_t **msg);

/* 162: input {12 zero; handle BE; 4 zero; name NUL-terminated} of 36 bytes,
 * one 264-byte output. A name of 0 or more than 15 characters: 0x4000021c. */
StatusCode hs_build_get_partition_info(uint32_t handle, const char *name, uint32_t name_len,
                                       uint8_t **msg);

#endif

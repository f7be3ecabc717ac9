// Where the set-attribute check reads a key's attributes from the HSM: the
// key API's Zym2GetAttribute, unless a test puts its own reader here. Set
// once before use; not guarded.
#ifndef ZYM2_KEY_ATTRIBUTE_READER_H
#define ZYM2_KEY_ATTRIBUTE_READER_H

#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* (session, key handle, attribute id, value buffer, in/out length): the
 * value as decimal text, as the HSM returns it. */
typedef StatusCode (*KeyAttributeReader)(uint32_t session, uint64_t key_handle, uint32_t attr,
                                         uint8_t *buf, uint32_t *len);

extern KeyAttributeReader zym2_key_attribute_reader;

#ifdef __cplusplus
}
#endif

#endif

// Key objects outside the store: the serialised form of an object, the
// masked object that moves it between the nodes of one cluster, and the
// parked object that holds it under a parking key. Pure functions; the
// readers stay inside the bytes they are given.
//
// Serialised object: "KOBJ", version 1; u32 number, u32 owning node, u8
// token, u32 class, u32 type; u16 owner, u8 count + u16 users, u8 count +
// u32 sessions; u8 manage M, u8 use M; u8 material form (0 none, 1 secret
// bytes, 2 PKCS#8 private key, 3 SubjectPublicKeyInfo), u32 length and the
// material; u32 count and the attributes {u32 id; u32 length; value}.
//
// Masked object: an 8-byte header ("AWMO", version 1, kind 0 key or 1 key
// with its users, two zero bytes), a 16-byte nonce field (12-byte AES-GCM
// nonce, 4 zero bytes), the serialised object zero-padded to a multiple of
// 16 and encrypted with AES-256-GCM under the cluster's masking key (the
// header and nonce field as additional data), and the 16-byte tag. Its
// length less 8 is a multiple of 16, at most 5120.
//
// Parked object: an 8-byte prefix ("AWPK", u32 length of the tuples), auth
// data tuples in the clear {u32 type; u32 length; value} ending with type
// 0xFFFFFFFF, then the serialised object encrypted with AES-GCM under the
// parking key (the nonce is the "Random" tuple, prefix and tuples the
// additional data) and its tag.
#ifndef HSMSIM_OBJECT_CODEC_H
#define HSMSIM_OBJECT_CODEC_H

#include <string>

#include "attr_codec.h"
#include "key_object.h"

namespace hsmsim {

constexpr size_t kMaxMaskedObject = 5120;

SecretBytes encode_object(const KeyObject &obj);
// False when the bytes are no serialised object (zero padding after it is
// allowed).
bool decode_object(const uint8_t *p, size_t len, KeyObject *out);

bool mask_object(const SecretBytes &masking_key, const KeyObject &obj, bool with_users,
                 AttrBytes *out);
// 0 with the object and its kind, 0x12C when the tag does not hold (another
// cluster's key, a changed byte), 0x81 for a malformed object.
uint32_t unmask_object(const SecretBytes &masking_key, const AttrBytes &masked, KeyObject *out,
                       bool *with_users);

// Auth data tuple types of a parked object.
constexpr uint32_t kTupleToken = 1, kTuplePrivate = 2, kTupleLabel = 3, kTupleId = 258,
                   kTupleKcv = 371, kTupleModBits = 0xF0000001, kTupleClass = 0xF0000005,
                   kTupleType = 0xF0000006, kTupleOwnerCount = 0xF0000009, kTupleOwner = 0xF000000A,
                   kTupleMValue = 0xF000000D, kTupleNode = 0xF000000E,
                   kTupleParkingKcv = 0xFFFFFF00, kTupleRandom = 0xFFFFFF01,
                   kTupleTimestamp = 0xFFFFFF02, kTupleWordCount = 0xFFFFFF03,
                   kTupleExtAttr1 = 0x1000, kTupleEnd = 0xFFFFFFFF;

bool park_object(const KeyObject &obj, const KeyObject &parking_key, const std::string &owner_name,
                 AttrBytes *out);

// The clear part of a parked object: the parking key's check value, the
// nonce, where the ciphertext starts.
struct ParkedAuth {
    AttrBytes parking_kcv, nonce;
    size_t cipher_at = 0;
};
bool read_parked(const AttrBytes &parked, ParkedAuth *out);
// False when `key` does not open it or what it holds is no object.
bool unpark_object(const AttrBytes &parked, const ParkedAuth &auth, const SecretBytes &key,
                   KeyObject *out);

}  // namespace hsmsim

#endif

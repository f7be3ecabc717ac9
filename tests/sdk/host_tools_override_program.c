/* A C program with its own forms of names the SDK also defines for the key
 * tools, as the management utility has (some with other arguments): it
 * links with the SDK, the objects holding the SDK's forms included, and
 * calls its own forms. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zym2_host_crypto.h"

int32_t get_key_type(int32_t id) {
    return id == 408 ? 3 : -7;
}
int32_t get_wrap_mechanism(uint32_t index) {
    return index == 4 ? 0x1091 : -7;
}
int32_t get_sign_mechanism(uint32_t index) {
    return index == 20 ? 0x1048 : -7;
}
int32_t get_openssl_curve_id(uint32_t nid) {
    return nid == 716 ? 716 : 0;
}
int encrypt_pswd(uint32_t session, const char *pswd, uint32_t len, uint8_t *out, uint32_t *out_len,
                 const void *nonce_block) {
    (void)session, (void)pswd, (void)len, (void)out, (void)out_len, (void)nonce_block;
    return 77;
}
int compute_master_key(uint32_t dev, uint32_t session, uint32_t rsa, const uint8_t *data,
                       const uint8_t *blob, uint32_t blob_len, const char *text1, const char *text2,
                       uint8_t *out) {
    (void)dev, (void)session, (void)rsa, (void)data, (void)blob, (void)blob_len;
    (void)text1, (void)text2, (void)out;
    return -1;
}

/* The SDK's own, defined beside the names above. */
int32_t get_derive_mechanism(uint32_t index);
StatusCode encrypt_pswd_in_zeroize(uint32_t unused, const char *pswd, uint32_t len, char *out,
                                   uint32_t *out_len);

int main(void) {
    char copy[8];
    uint32_t copy_len = 0;
    uint8_t digest[64];
    int ok = get_derive_mechanism(0) == 4176 &&
             encrypt_pswd_in_zeroize(0, "abcdefg", 7, copy, &copy_len) == 0 &&
             strcmp(copy, "abcdefg") == 0 &&
             KDF(NULL, 0, "", 0, NULL, 0, NULL, 0, NULL, "", digest) == 0 &&
             get_key_type(6) == -7 && get_wrap_mechanism(0) == -7 &&
             get_sign_mechanism(20) == 0x1048 && get_openssl_curve_id(2) == 0 &&
             encrypt_pswd(0, "abcdefg", 7, NULL, NULL, NULL) == 77 &&
             compute_master_key(0, 0, 0, NULL, NULL, 0, NULL, NULL, NULL) == -1;
    printf(ok ? "own forms called\n" : "wrong forms called\n");
    return ok ? 0 : 1;
}

/* A plain C program against the SDK's public headers: it must compile as C
 * and link with any one SDK build. argv[1] names the build it expects. */
#include <stdio.h>
#include <string.h>

#include "zym2_api.h"
#include "zym2_attributes.h"
#include "zym2_board_config.h"
#include "zym2_crypto.h"
#include "zym2_crypto_aead.h"
#include "zym2_crypto_pk.h"
#include "zym2_helpers.h"
#include "zym2_input.h"
#include "zym2_user_attrs.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    if (strcmp(zym2_sdk_build_name(), argv[1]) != 0) {
        printf("linked build %s, expected %s\n", zym2_sdk_build_name(), argv[1]);
        return 1;
    }
    if (strcmp(Zym2ResultAsString(ZYM2_SUCCESS), "HSM Return: SUCCESS") != 0) return 1;
    if (strcmp(Zym2ResultAsString(0x40000080), "ERR_REQUEST_PENDING") != 0) return 1;
    if (!amberward_error_code(ZYM2_ERR_DAEMON_CONN)) return 1;
    if (attr_name_to_type("OBJ_ATTR_LABEL") != OBJ_ATTR_LABEL) return 1;
    if (!validate_key_class_arg(KEY_CLASS_SECRET)) return 1;
    if (user_attr_name_to_type("CKA_USER_SIGN") != CKA_USER_SIGN) return 1;
    if (!is_crypto_cmd('q') || is_crypto_cmd('V')) return 1;

    uint8_t pek[32];
    StatusCode expected =
        strcmp(argv[1], "client") == 0 ? ZYM2_ERR_DAEMON_CONN : ZYM2_ERR_NOT_SUPPORTED;
    StatusCode rc = Zym2GetPEK(pek);
    if (rc != expected) {
        printf("Zym2GetPEK gave 0x%x, expected 0x%x\n", rc, expected);
        return 1;
    }
    printf("%s build ok\n", argv[1]);
    return 0;
}

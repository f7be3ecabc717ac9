/* A plain C program against the SDK's public headers: it must compile as C
 * and link with any one SDK build. argv[1] names the build it expects. */
#include <stdio.h>
#include <string.h>

#include "zym2_api.h"
#include "zym2_attributes.h"
#include "zym2_backup.h"
#include "zym2_board_config.h"
#include "zym2_certs.h"
#include "zym2_crypto.h"
#include "zym2_crypto_aead.h"
#include "zym2_crypto_pk.h"
#include "zym2_derive.h"
#include "zym2_helpers.h"
#include "zym2_hsm_admin.h"
#include "zym2_images.h"
#include "zym2_info.h"
#include "zym2_input.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_partitions.h"
#include "zym2_user_attrs.h"
#include "zym2_users.h"
#include "zym2_wrap.h"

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
    /* Refusals that send nothing: the calls are there in every build. */
    if (Zym2FirmwareUpdate(0, NULL, 0, NULL, 0) != ZYM2_ERR_INVALID_INPUT) return 1;
    if (Zym2RestoreBegin(0, 0, 0, 0, 0, 1) != ZYM2_ERR_NOT_SUPPORTED) return 1;
    if (Zym2RemoveCert(0, ZYM2_CERT_PARTITION, 1) != ZYM2_HSM_INVALID_PARAMS) return 1;
    if (get_key_wrap_iv_len(ZYM2_WRAP_AES_GCM) != 16 || get_default_iv(4240) == 0) return 1;
    if (Zym2WrapCommon(0, 1, 4240, -1, NULL, 0, 4, 9, NULL, NULL) != ZYM2_ERR_INVALID_INPUT)
        return 1;
    if (decodeTemplate(NULL, 0, 1, 4241, NULL, NULL, NULL) != 0) return 1;

    uint8_t pek[32];
    StatusCode expected =
        strcmp(argv[1], "client") == 0 ? ZYM2_ERR_DAEMON_CONN : ZYM2_ERR_NOT_SUPPORTED;
    StatusCode rc = Zym2GetPEK(pek);
    if (rc != expected) {
        printf("Zym2GetPEK gave 0x%x, expected 0x%x\n", rc, expected);
        return 1;
    }
    /* The key API keeps its C signatures in every build. */
    StatusCode (*delete_key)(uint32_t, uint64_t) = Zym2DeleteKey;
    if (!delete_key || zym2_key_handle_node(0x18000005) != 3) return 1;
    KeyGenArgs args = {0};
    args.wrap.wrap_mechanism = 4180;
    if (args.wrap.wrap_mechanism != 4180 || !is_valid_symmetric_key_type_size(KEY_TYPE_AES, 32))
        return 1;
    /* Derivation and split refuse a missing record before sending. */
    if (ZymDeriveKeyWithTemplate(NULL) != ZYM2_ERR_INVALID_INPUT) return 1;
    if (ZymSplitSecretKey(NULL) != ZYM2_ERR_INVALID_INPUT) return 1;
    DeriveKeyParams derive = {0};
    if (Zym2DeriveKeyWithTemplate(&derive, NULL, 0, 0) != ZYM2_ERR_INVALID_INPUT) return 1;
    /* The administration calls link in every build; these refuse before
     * anything is sent. */
    if (Zym2InitHSMNew(0, NULL, 0) != ZYM2_ERR_INVALID_INPUT) return 1;
    if (Zym2GetPartitionCount(0, NULL, NULL, NULL, NULL, NULL) != ZYM2_ERR_INVALID_INPUT) return 1;
    if (Zym2GetAuditLogs(NULL) != ZYM2_ERR_INVALID_INPUT) return 1;
    /* So do the user and token calls, with one prototype in every build. */
    StatusCode (*change)(uint32_t, uint32_t, const char *, uint32_t, const uint8_t *, uint32_t,
                         const uint8_t *, const uint8_t *, void *) = Zym2ChangeUserPswd2;
    if (change(0, 1, "cu1", 3, NULL, 0, NULL, NULL, NULL) != ZYM2_ERR_INVALID_INPUT) return 1;
    if (Zym2DeleteToken2(0, NULL, 0, 3, NULL, NULL) != ZYM2_HSM_INVALID_PARAMS) return 1;
    if (Zym2ListTokens4(0, 0, NULL, NULL, NULL, NULL, NULL) != ZYM2_HSM_INVALID_PARAMS) return 1;
    if (sizeof(QuorumToken) != 80 || sizeof(ApprovalRecord) != 289) return 1;
    printf("%s build ok\n", argv[1]);
    return 0;
}

/* Status codes the resource tracker answers with or reads from the HSMs,
 * beyond those zym2_status.h names. Texts come from Zym2ResultAsString. */
#ifndef AW_RSRC_STATUS_H
#define AW_RSRC_STATUS_H

#include <cstdint>

#include "zym2_status.h"

enum : uint32_t {
    RSRC_HSM_INVALID_APP = 129,         /* no such application */
    RSRC_HSM_INVALID_APP_ID = 138,      /* de-registration of an unknown state */
    RSRC_HSM_NO_SESSION = 140,          /* no session id left */
    RSRC_HSM_INVALID_APP_SESSION = 144, /* close all of an unknown application */
    RSRC_HSM_TOO_MANY_RECORDS = 153,    /* 3DES key at its usage limit */
    RSRC_HSM_ALREADY_LOGGED_IN = 159,
    RSRC_HSM_NOT_LOGGED_IN = 160,
    RSRC_HSM_INVALID_HANDLE = 168, /* the object is gone */
    RSRC_HSM_INTERNAL_ERROR = 173,
    RSRC_HSM_BUSY = 187,
    RSRC_HSM_NO_APP_ID = 217,             /* no application id left */
    RSRC_HSM_KEY_IN_USE = 281,            /* kept until logout or server loss */
    RSRC_CLUSTER_OP_TIMEOUT = 0x30000082, /* taken as: the object is gone */
    RSRC_ERR_LOGIN_OTHER_USER = 0x40000049,
    RSRC_ERR_INVALID_SESSION = 0x40000051,
    RSRC_ERR_LOGIN_BUSY = 0x40000053,
    RSRC_ERR_REQUEST_TIMEOUT = 0x40000081, /* taken as: the object is gone */
};

#endif

/* The daemon's single cluster login (glgn_info, under lgn_lock): the
 * credentials the cluster-wide login uses, how many applications share it
 * and whether a login or logout runs. lgn_lock is taken alone or before the
 * resource tracker's slot mutexes, and released before any call out. */
#ifndef AW_DAEMON_LOGIN_INFO_H
#define AW_DAEMON_LOGIN_INFO_H

#include <pthread.h>

#include <cstdint>

enum LoginProgress : int32_t {
    LGN_IDLE = 0,
    LGN_LOGIN_RUNNING = 1,
    LGN_LOGOUT_RUNNING = 2,
    LGN_LOGOUT_PENDING = 3,
};

struct LoginInfo {
    char user_name[33]; /* 32 characters, NUL-terminated */
    char password[34];  /* 33 characters, NUL-terminated */
    uint32_t password_len;
    uint32_t user_type;
    uint32_t login_flags; /* compared as stored */
    int32_t app_count;    /* applications logged in */
    int32_t progress;     /* LoginProgress */
    uint8_t creds_stored;
    uint8_t logout_requested; /* the periodic duty starts the logout at progress 3 */
};

extern LoginInfo glgn_info;
extern pthread_mutex_t lgn_lock;

#endif

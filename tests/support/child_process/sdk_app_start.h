// The start of the SDK applications the end-to-end tests run as child
// processes: register and open one session, or print which step failed;
// and their user login with a name and password as typed.
#ifndef AW_TESTS_SDK_APP_START_H
#define AW_TESTS_SDK_APP_START_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zym2_init.h"
#include "zym2_sessions.h"

inline bool sdk_app_start(uint32_t *app, uint32_t *session) {
    StatusCode rc = Zym2Initialize2(0, 0, app);
    if (rc != ZYM2_SUCCESS) {
        std::printf("registration failed 0x%x\n", rc);
        return false;
    }
    rc = Zym2OpenSession2(*app, session);
    if (rc != ZYM2_SUCCESS) {
        std::printf("open session failed 0x%x\n", rc);
        return false;
    }
    return true;
}

inline StatusCode sdk_user_login(uint32_t session, uint32_t user_type, const char *name,
                                 const char *password) {
    return Zym2LoginHSM(session, user_type, name, static_cast<uint32_t>(std::strlen(name)),
                        reinterpret_cast<const uint8_t *>(password),
                        static_cast<uint32_t>(std::strlen(password)));
}

#endif

// The start of the SDK applications the end-to-end tests run as child
// processes: register and open one session, or print which step failed.
#ifndef AW_TESTS_SDK_APP_START_H
#define AW_TESTS_SDK_APP_START_H

#include <cstdint>
#include <cstdio>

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

#endif

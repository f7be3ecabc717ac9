/* An application outside the project: built against an installed SDK with
 * nothing but the compiler and pkg-config. It registers with the daemon the
 * environment names, opens and closes a session and finalises. Exit status
 * 0 when all of that worked. */
#include <stdio.h>

#include <zym2_api.h>
#include <zym2_sessions.h>
#include <zym3.h>

int main(void) {
    uint32_t app = 0, session = 0;
    StatusCode rc = Zym2Initialize2(0, 0, &app);
    if (rc != 0) {
        printf("Zym2Initialize2: 0x%x %s\n", rc, Zym2ResultAsString(rc));
        return 1;
    }
    if (Zym2GetDriverState(0) != 0) {
        printf("the SDK is not started after registering\n");
        return 1;
    }
    rc = Zym2OpenSession2(app, &session);
    if (rc == 0) rc = Zym2CloseSession(session);
    if (rc != 0) {
        printf("session: 0x%x %s\n", rc, Zym2ResultAsString(rc));
        return 1;
    }
    rc = Zym2Shutdown2(app);
    if (rc != 0) {
        printf("Zym2Shutdown2: 0x%x %s\n", rc, Zym2ResultAsString(rc));
        return 1;
    }
    /* The tools' layer is installed and exported as well. */
    StatusCode (*volatile tools_call)(uint32_t *) = Zym3Initialize;
    if (!tools_call) return 1;
    printf("registered as 0x%x with the %s build\n", app, zym2_sdk_build_name());
    return 0;
}

/* A plain C application of the SDK's client build that uses only Zym3
 * calls, as the key shell does: registers, opens a session, logs a crypto
 * user in, reads the HSM information, gets quorum tokens for one key,
 * logs out and shuts down. One line per step: "<step> 0x<status> ...".
 * Arguments: user, password, key handle (decimal). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zym3.h"

static int step(const char *name, StatusCode st) {
    printf("%s 0x%x\n", name, (unsigned)st);
    fflush(stdout);
    return st == ZYM2_SUCCESS;
}

int main(int argc, char **argv) {
    uint32_t app = 0, session = 0, token_len = 0;
    HsmInfo info;
    uint8_t tokens[32 * ZYM2_TOKEN_LEN];
    StatusCode st;
    if (argc != 4) {
        fprintf(stderr, "usage: %s user password key\n", argv[0]);
        return 2;
    }
    const char *user = argv[1], *password = argv[2];
    const uint64_t key = strtoull(argv[3], NULL, 10);

    if (!step("initialize", Zym3Initialize(&app))) return 1;
    if (!step("session", Zym3OpenSession(app, &session))) return 1;
    st = Zym3LoginHSM(session, ZYM2_USER_CU, user, (uint32_t)strlen(user),
                      (const uint8_t *)password, (uint32_t)strlen(password), NULL);
    if (!step("login", st)) return 1;

    memset(&info, 0, sizeof info);
    st = Zym3GetHSMInfo(session, &info);
    printf("info 0x%x %.50s\n", (unsigned)st, info.label);
    if (st != ZYM2_SUCCESS) return 1;

    token_len = sizeof tokens;
    st = Zym3GetToken(session, 5, key, user, tokens, &token_len, 4);
    printf("token 0x%x %u\n", (unsigned)st, (unsigned)token_len);
    if (st != ZYM2_SUCCESS) return 1;

    if (!step("logout", Zym3LogoutHSM(session, NULL))) return 1;
    if (!step("shutdown", Zym3Shutdown(app))) return 1;
    printf("done\n");
    return 0;
}

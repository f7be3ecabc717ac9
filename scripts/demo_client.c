/* The demo's application, built against the installed SDK (client build):
 * registers with the daemon, logs the demo crypto user in, prints each
 * node's status of that login, allocates and frees a context, logs out,
 * each step with its status text. Usage: demo_client <user> <password> */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zym2_api.h"
#include "zym2_init.h"
#include "zym2_sessions.h"
#include "zym2_status.h"

static int step(const char *what, StatusCode st) {
    printf("%-28s 0x%08x %s\n", what, (unsigned)st, Zym2ResultAsString(st));
    fflush(stdout);
    return st == 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <user> <password>\n", argv[0]);
        return 2;
    }
    const char *user = argv[1], *password = argv[2];
    uint32_t app = 0, session = 0, request_id = 0;
    uint64_t context = 0;
    if (!step("register", Zym2Initialize2(0, 0, &app))) return 1;
    if (!step("open session", Zym2OpenSession2(app, &session))) return 1;
    int ok = step("login", Zym2LoginHSM4(session, ZYM2_USER_CU, user, (uint32_t)strlen(user),
                                         (const uint8_t *)password, (uint32_t)strlen(password),
                                         &request_id));
    if (ok) {
        ClusterStatusEntry nodes[32];
        if (step("cluster status of the login",
                 Zym2GetReqClusterStatus(0, (uint8_t *)nodes, request_id)))
            for (int i = 0; i < 32; ++i)
                if (nodes[i].node_id != -1)
                    printf("  node %d: 0x%08x %s\n", nodes[i].node_id, (unsigned)nodes[i].status,
                           Zym2ResultAsString((StatusCode)nodes[i].status));
        if (step("allocate context", Zym2AllocContextNew(session, &context))) {
            printf("  context 0x%016llx (node %u)\n", (unsigned long long)context,
                   (unsigned)(context >> 56));
            ok = step("free context", Zym2FreeContextNew(session, context)) && ok;
        } else {
            ok = 0;
        }
        ok = step("logout", Zym2LogoutHSM(session, ZYM2_USER_CU)) && ok;
    }
    step("close session", Zym2CloseSession(session));
    return ok ? 0 : 1;
}

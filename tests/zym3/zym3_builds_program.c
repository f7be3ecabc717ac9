/* Links the Zym3 layer of one SDK build (named by the argument): the
 * generated forwarders, the hand-written rows and the helpers are in every
 * build. A call that needs no daemon shows they run. */
#include <stdio.h>
#include <string.h>

#include "zym3.h"

int main(int argc, char **argv) {
    StatusCode (*volatile forwarder)(uint32_t *) = Zym3Initialize;
    StatusCode (*volatile own_row)(FindKeyArgs *) = Zym3FindKeyCli;
    uint8_t out[4096];
    uint32_t len = sizeof out, count = 0;
    StatusCode rc;
    if (!forwarder || !own_row) return 1;
    /* Builds a template on the host; sends nothing. */
    rc = Zym3CreateUnwrapTemplate(4, 31, 1, NULL, 0, 0, (const uint8_t *)"id", 2, "label", 5, 32,
                                  0, 0, 0, out, &len, &count);
    if (rc != 0 || len == 0 || count == 0) {
        printf("%s build: Zym3CreateUnwrapTemplate 0x%x %u %u\n", argc > 1 ? argv[1] : "?", rc,
               len, count);
        return 1;
    }
    /* Refused before anything is sent. */
    rc = Zym3FindKey(0, 0, 4, 31, 1, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, NULL, NULL);
    if (rc != ZYM2_ERR_INVALID_INPUT) {
        printf("Zym3FindKey without a count: 0x%x\n", rc);
        return 1;
    }
    printf("%s build: ok\n", argc > 1 ? argv[1] : "?");
    return 0;
}

/* The cluster-wide key split (opcode 24): the server holding the source
 * key splits it; token keys are then made under the same handles on every
 * other usable server, with the minimum-node clean-up when too few hold
 * them; session keys stay on the first server and become the asking
 * application's. Handlers run under the operation's ctx_lock. */
#ifndef AW_HA_SPLIT_KEY_H
#define AW_HA_SPLIT_KEY_H

#include "op_context.h"

extern const HaOpHandlers kSplitKeyHandlers;

/* The application's split request: source key at 32, target count at 40,
 * the template header at 448 (attribute count at 452, template length + 12
 * at 456), the template from 460. */
enum {
    SPLIT_SRC_AT = 32,
    SPLIT_TARGETS_AT = 40,
    SPLIT_TMPL_HEADER_AT = 448,
    SPLIT_TMPL_AT = 460,
};

#endif

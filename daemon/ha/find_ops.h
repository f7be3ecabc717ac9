/* The cluster-wide key finds: single-key find (opcode 191: does any usable
 * server hold this key?) and template find (205: every usable server's
 * matches merged into one list, given page by page). Each server gets its
 * own request, built by the SDK's find builders and sent through the one
 * send helper; handlers run under the operation's ctx_lock. */
#ifndef AW_HA_FIND_OPS_H
#define AW_HA_FIND_OPS_H

#include "op_context.h"

extern const HaOpHandlers kFindSingleKeyHandlers;
extern const HaOpHandlers kFindKeyHandlers;

/* Tests: the handles a template find started from now on may hold (0: the
 * standard 3,276,800), so the limit is reached without millions of them. */
void find_key_set_list_limit(uint32_t limit);

/* Per-node search states of a template find. */
enum { FIND_NODE_IDLE = 0, FIND_NODE_RUNNING = 1, FIND_NODE_DONE = 3 };

#endif

/* What the framework's own files share: the list of live contexts under
 * op_lock, and the context lock taken through op_ctx_lock/op_ctx_unlock so
 * a thread knows which context it holds (the audit lookup of a request sent
 * by a handler must not take that lock again). */
#ifndef AW_HA_OP_INTERNAL_H
#define AW_HA_OP_INTERNAL_H

#include <pthread.h>

#include "op_context.h"

extern pthread_mutex_t op_lock;
extern OpContext *op_list;      /* newest first */
extern OpContext *op_list_tail; /* oldest */

void op_ctx_lock(OpContext *ctx);
void op_ctx_unlock(OpContext *ctx);
/* The context whose lock this thread holds, or NULL. */
OpContext *op_ctx_held_by_thread(void);

/* Runs a handler step under the context's lock (caller holds a reference). */
int run_sm_step(OpContext *ctx, HaEvent *event);

#endif

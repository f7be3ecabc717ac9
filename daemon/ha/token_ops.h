/* The cluster-wide quorum token operations: get (218), approve (219), list
 * (220) and delete (222), each sent to every logged-in server on its
 * management connection and folded into one answer. Their private data,
 * handler sets and the fan-out they share. Every call runs under the
 * operation's ctx_lock; the fan-out takes clust_srv_lock, then each
 * server's mutex (released before a request is built); token_count_lock
 * is taken alone. */
#ifndef AW_HA_TOKEN_OPS_H
#define AW_HA_TOKEN_OPS_H

#include <cstddef>
#include <cstdint>

#include "op_context.h"

extern const HaOpHandlers kGetTokenHandlers;
extern const HaOpHandlers kApproveTokenHandlers;
extern const HaOpHandlers kListTokenHandlers;
extern const HaOpHandlers kDelTokenHandlers;

enum { TOKEN_ST_REQUEST = 0, TOKEN_ST_ANSWERS = 1, TOKEN_ST_DONE = 2 };
enum : uint32_t {
    TOKEN_LEN = 80,
    TOKEN_MAX_NODES = HA_NODES,
    LIST_PAGE_BYTES = 8479,
    LIST_REPLY_LEN = 20,
    APPROVE_REPLY_LEN = 24,
    APPROVAL_RECORD_LEN = 289,
    APPROVE_BODY_LEN = 112,
    APPROVE_MULTI_MIN = 192,
    GET_BODY_MIN = 104,
    DEL_BODY_MIN = 20,
    DEL_TOKENS_AT = 24,
    APPROVED_TOKENS_MAX_SUM = 1022,
};
enum : uint32_t {
    TOKEN_ST_NO_MEMORY = 0x30000084,
    TOKEN_ST_BAD_INPUT = 0x4000021c,
    TOKEN_ST_BUFFER_SMALL = 183,
    TOKEN_ST_NOT_FOUND = 169,
    TOKEN_ST_LIMIT = 171,
    TOKEN_ST_ALREADY_APPROVED = 228,
};

struct GetTokenPriv {
    uint32_t state;
    uint8_t tokens[TOKEN_MAX_NODES][TOKEN_LEN];
};

struct DelTokenPriv {
    uint32_t state;
    uint32_t tokens_len;
    uint8_t *tokens; /* owned */
    uint32_t del_type;
};

struct ListTokenNode {
    uint32_t entries;
    uint32_t bytes;
    uint8_t *data;     /* owned */
    uint32_t data_len; /* bytes in data (pages that gave only counts add none) */
};

struct ListTokenPriv {
    uint32_t state;
    uint32_t total_entries;
    uint32_t total_bytes;
    uint32_t room;
    uint8_t too_small;
    uint8_t count_only;
    ListTokenNode per_node[TOKEN_MAX_NODES];
};

struct ApproveTokenPriv {
    uint32_t state;
    uint32_t n_approvals;
    uint32_t *approval_status; /* owned: TOKEN_MAX_NODES rows of n_approvals, host order */
    uint64_t key_handle;
    int32_t approved_nodes[TOKEN_MAX_NODES];
    int32_t approved_zones[TOKEN_MAX_NODES];
    uint32_t approved_count;
    uint32_t token_count;
    uint8_t *tokens; /* owned */
    uint16_t service;
};

/* ---- what the four share (token_fanout.cpp) ---- */

/* Builds one server's request with `session` as its session handle: 0 with
 * the message (header and body, malloc'd) in *msg; TOKEN_SKIP when this
 * server gets no request (its node status already set); any other value
 * when the build failed (logged by the builder). */
constexpr uint32_t TOKEN_SKIP = 0xFFFFFFFFu;
using TokenBuildFn = uint32_t (*)(OpContext *ctx, uint32_t node, uint32_t session, const void *arg,
                                  uint8_t **msg);

struct TokenFanOut {
    TokenBuildFn build;
    const void *arg;       /* handed to build */
    const char *log_as;    /* the function name the send lines are logged under */
    const char *sent_fmt;  /* info: node, 0 */
    const char *fail_fmt;  /* error: node, status */
    const char *none_text; /* error when no request went out */
};

/* Sends the operation's request to every logged-in server on its
 * management connection and records each node's status; the number sent. */
uint32_t token_fan_out(OpContext *ctx, const TokenFanOut &f);

/* Builds and sends one server's request; 0 when sent, TOKEN_SKIP, or the
 * status the node is given. */
uint32_t token_send_to_server(OpContext *ctx, ServerCtx *server, uint32_t node, TokenBuildFn build,
                              const void *arg);

/* The node of the server an answer came from, when this operation sent to
 * it and still waits for it; -1 otherwise (logged). */
int token_answer_node(OpContext *ctx, const HaEvent *ev);

/* Ends the operation early (cause 1 time-out, 2 last server lost): logs
 * `what` with the opcode, runs `build_answer` (its nonzero result is the
 * status), else the common rule, and answers. Nothing when done. */
void token_incomplete(OpContext *ctx, uint32_t *state, int cause, const char *what,
                      uint32_t (*build_answer)(OpContext *ctx));

/* A lost server while answers are awaited; the incomplete end on the last. */
void token_server_close(OpContext *ctx, ServerCtx *server, uint32_t *state, const char *what,
                        uint32_t (*build_answer)(OpContext *ctx));

/* The answer step's common head: the answering node's status is the
 * answer's and it counts; the node, or -1 for an answer this operation
 * does not wait for (nothing recorded). */
int token_take_answer(OpContext *ctx, const HaEvent *ev);

/* The common end once every answer is in: the answer built, status 0 when
 * any server succeeded else 0x30000080, done, sent. */
void token_finish_if_all_in(OpContext *ctx, uint32_t *state,
                            uint32_t (*build_answer)(OpContext *ctx));

/* What differs between the four operations' state machines and early
 * ends; the handler set is made of the templates below. */
struct TokenSteps {
    const char *op;             /* for log lines, e.g. "get token" */
    const char *invalid_fmt;    /* error for an unknown state, with the state */
    const char *incomplete_fmt; /* error of an early end, with the opcode */
    uint32_t refusal;           /* status of a request step without a request */
    int (*request)(OpContext *ctx, HaEvent *ev);
    int (*answer)(OpContext *ctx, HaEvent *ev);
    uint32_t (*build_answer)(OpContext *ctx); /* nonzero: the status an early end takes */
};

/* Request step, answer step, done; smart-card frames dropped; an unknown
 * state refused. */
int token_state_machine(OpContext *ctx, HaEvent *ev, uint32_t *state, const TokenSteps &steps);

/* Every private record starts with its state. */
inline uint32_t *token_state_of(OpContext *ctx) {
    return static_cast<uint32_t *>(ctx->priv);
}
static_assert(offsetof(GetTokenPriv, state) == 0 && offsetof(DelTokenPriv, state) == 0 &&
                  offsetof(ListTokenPriv, state) == 0 && offsetof(ApproveTokenPriv, state) == 0,
              "the state leads every token record");

template <const TokenSteps *S>
int token_handler(OpContext *ctx, HaEvent *ev) {
    return token_state_machine(ctx, ev, token_state_of(ctx), *S);
}

/* The framework frees the context after a time-out. */
template <const TokenSteps *S>
int token_timeout(OpContext *ctx) {
    token_incomplete(ctx, token_state_of(ctx), HA_CAUSE_TIMEOUT, S->incomplete_fmt,
                     S->build_answer);
    return 0;
}

template <const TokenSteps *S>
void token_close(OpContext *ctx, ServerCtx *server) {
    token_server_close(ctx, server, token_state_of(ctx), S->incomplete_fmt, S->build_answer);
}

/* Refusal: the status, a 16-byte answer, state done; -1 for the framework. */
int token_refuse(OpContext *ctx, uint32_t *state, uint32_t status);

/* How much of an answer of `full` bytes goes to the application: no more
 * than its request announced it takes (a longer answer would break its
 * connection), but always the `head` bytes that carry the status and the
 * length words, which still tell the whole size. */
uint32_t token_answer_len(const OpContext *ctx, uint32_t full, uint32_t head);

/* A malloc'd copy of the header-and-body message the builder returned,
 * completed for the daemon: inconn all ones, op_ctx the context, req_id 0. */
void token_complete_header(OpContext *ctx, uint8_t *msg);

#endif

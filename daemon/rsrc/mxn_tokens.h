/* Approved quorum (M of N) tokens per key and token type, with the nodes
 * holding each approval, and the choice of a node for a request on such a
 * key. global_mxn_key_lock guards the tree and every token in it; it is
 * taken before token_count_lock. Any thread. */
#ifndef AW_RSRC_MXN_TOKENS_H
#define AW_RSRC_MXN_TOKENS_H

#include <pthread.h>

#include <cstdint>

#include "avl_tree.h"

enum : uint16_t { MXN_USE_KEY = 5, MXN_MANAGE_KEY = 6 };
enum { QUORUM_TOKEN_SIZE = 80, MXN_MAX_NODES = 32 };

/* Nodes holding an approval, ascending, with their zones. */
struct MxnServerList {
    uint32_t servers[MXN_MAX_NODES];
    uint32_t zones[MXN_MAX_NODES];
    uint8_t count;
    uint8_t same_zone_count; /* listed nodes in the daemon's own zone */
    uint8_t rr_pos;          /* index of the next node to try */
};

struct MxnToken {
    MxnToken *next;
    MxnToken *prev;
    uint16_t type;
    uint8_t *data; /* count x 80-byte QuorumToken as the HSM returned them */
    uint32_t count;
    MxnServerList list;
};

/* What the approve-token operation hands over: servers and zones indexed
 * by node id (-1 where the node did not approve). */
struct MxnApproval {
    uint64_t key_handle;
    int32_t servers[MXN_MAX_NODES];
    int32_t zones[MXN_MAX_NODES];
    uint32_t num_servers;
    uint32_t num_tokens;
    const uint8_t *tokens;
    uint16_t token_type;
};

extern AvlNode *global_mxn_key_tree;
extern pthread_mutex_t global_mxn_key_lock;
extern uint16_t token_count;
extern uint16_t num_pending_approve_tokens;
extern pthread_mutex_t token_count_lock;

int new_approved_token(const MxnApproval *rec);
/* 1 when a token of the type is recorded for the key (*node then picked
 * with get_next_mxn_server when node is given), else 0. */
int is_mxn_key_approved(uint64_t key_handle, uint16_t type, int32_t *node, uint8_t msg_type);
/* 0 none of the two keys has its token; 1 nodes written (the first is the
 * one to use); 3 both have tokens but no node in common. */
int get_mxn_server_list(uint64_t key1, uint16_t type1, uint64_t key2, uint16_t type2,
                        int32_t nodes[MXN_MAX_NODES], uint8_t msg_type);
void get_next_mxn_server(MxnServerList *list, int32_t *node, uint8_t msg_type);
void remove_mxn_server(MxnServerList *list, uint32_t node);
int del_all_tokens(void);
int del_tokens_of_key(uint64_t key_handle);
int del_token_cmd_appr_token(uint32_t kind, const uint8_t *token, uint32_t token_len, uint32_t node,
                             uint64_t key_handle, uint16_t type);
void delete_key_tokens_on_node(uint32_t node, uint64_t key_handle);
void clear_all_token_on_srv(uint32_t node);

#endif

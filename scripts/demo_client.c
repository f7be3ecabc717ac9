/* The demo's application, built against the installed SDK (client build).
 * Usage: demo_client <user> <password> [all|minimum]
 *   all (default): registers with the daemon, logs the demo crypto user in,
 *     prints each node's status of that login, allocates and frees a
 *     context; generates a token AES-256 key, prints its handle, each
 *     node's status of the generation and the key check value read back;
 *     runs a Secure Machine handshake, a send/receive to every node and the
 *     clean-up, printing each node's SmNodeReply; logs out.
 *   minimum: logs in, generates a token AES-256 key that the cluster is
 *     expected to refuse (too few nodes keep a copy), prints the answer and
 *     each node's status of it, logs out.
 * Every step is printed with its status text. Exits 0 when every step
 * answered as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zym2_api.h"
#include "zym2_attributes.h"
#include "zym2_init.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"
#include "zym2_sm.h"
#include "zym2_status.h"

#define MECH_AES_KEY_GEN 4224u
#define MIN_NODES_REFUSED 0x3000008au

static int step(const char *what, StatusCode st) {
    printf("%-28s 0x%08x %s\n", what, (unsigned)st, Zym2ResultAsString(st));
    fflush(stdout);
    return st == 0;
}

/* Each node's status of an earlier request, as the daemon recorded it. */
static void print_cluster_status(const char *what, uint32_t request_id) {
    ClusterStatusEntry nodes[32];
    if (!step(what, Zym2GetReqClusterStatus(0, (uint8_t *)nodes, request_id))) return;
    for (int i = 0; i < 32; ++i)
        if (nodes[i].node_id != -1)
            printf("  node %d: 0x%08x %s\n", nodes[i].node_id, (unsigned)nodes[i].status,
                   Zym2ResultAsString((StatusCode)nodes[i].status));
    fflush(stdout);
}

/* Template entries as the key API takes them: {id; length; value},
 * big-endian id and length. */
typedef struct Tmpl {
    uint8_t bytes[512];
    uint32_t len, count;
} Tmpl;

static void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void tmpl_raw(Tmpl *t, uint32_t id, const char *v, uint32_t len) {
    put_be32(t->bytes + t->len, id);
    put_be32(t->bytes + t->len + 4, len);
    memcpy(t->bytes + t->len + 8, v, len);
    t->len += 8 + len;
    t->count++;
}

static void tmpl_num(Tmpl *t, uint32_t id, long v) {
    char text[24];
    int n = snprintf(text, sizeof text, "%ld\n", v);
    tmpl_raw(t, id, text, (uint32_t)n);
}

/* Boolean attributes go as "1" or "0" with the terminating zero. */
static void tmpl_flag(Tmpl *t, uint32_t id, int v) { tmpl_raw(t, id, v ? "1" : "0", 2); }

/* A token AES-256 key that may encrypt, decrypt, wrap and unwrap. */
static StatusCode token_aes_key(uint32_t session, uint64_t *handle, uint32_t *request_id) {
    Tmpl t = {.len = 0, .count = 0};
    tmpl_num(&t, OBJ_ATTR_CLASS, 4);
    tmpl_num(&t, OBJ_ATTR_KEY_TYPE, 31);
    tmpl_num(&t, OBJ_ATTR_TOKEN, 1);
    tmpl_raw(&t, OBJ_ATTR_ACCESS, "1\n", 2);
    /* encrypt, decrypt, wrap, unwrap */
    for (uint32_t id = 0x104; id <= 0x107; ++id) tmpl_flag(&t, id, 1);
    tmpl_flag(&t, OBJ_ATTR_PRIVATE, 1);
    tmpl_flag(&t, OBJ_ATTR_SENSITIVE, 1);
    tmpl_flag(&t, OBJ_ATTR_EXTRACTABLE, 1);
    tmpl_num(&t, OBJ_ATTR_VALUE_LEN, 32);
    return Zym2GenerateKeyWithTemplateCommon(session, MECH_AES_KEY_GEN, t.bytes, t.len, t.count,
                                             handle, NULL, NULL, NULL, request_id, 0, 0, 0, NULL,
                                             NULL, NULL, NULL, 0);
}

static int generate_and_check_key(uint32_t session) {
    uint64_t handle = 0;
    uint32_t request_id = 0;
    if (!step("generate token AES-256 key", token_aes_key(session, &handle, &request_id)))
        return 0;
    printf("  key handle %llu\n", (unsigned long long)handle);
    print_cluster_status("cluster status of the key", request_id);
    /* Read back through the daemon from whichever node it picks; the demo
     * script reads every node's copy from the simulator. */
    uint8_t kcv[16] = {0};
    uint32_t kcv_len = sizeof kcv;
    if (!step("read key check value",
              Zym2GetAttribute(session, handle, OBJ_ATTR_KCV, kcv, &kcv_len)))
        return 0;
    printf("  key check value ");
    for (uint32_t i = 0; i < kcv_len && i < sizeof kcv; ++i) printf("%02x", kcv[i]);
    printf("\n");
    fflush(stdout);
    return 1;
}

static int refused_key(uint32_t session) {
    uint64_t handle = 0;
    uint32_t request_id = 0;
    const StatusCode st = token_aes_key(session, &handle, &request_id);
    step("generate token AES-256 key", st);
    print_cluster_status("cluster status of the key", request_id);
    return st == MIN_NODES_REFUSED;
}

/* Each node's entry of an SM answer; with the data area, the SM status in
 * that node's answer header. */
static int print_sm_block(const char *what, StatusCode st, const SmReplyBlock *b,
                          uint32_t expected, const uint8_t *data, size_t data_len) {
    int ok = step(what, st);
    printf("  %u node replies, SM cluster version %llu\n", b->entry_count,
           (unsigned long long)b->sm_cluster_version);
    for (uint32_t i = 0; i < b->entry_count && i < SM_REPLY_ENTRIES; ++i) {
        const SmNodeReply *e = &b->entries[i];
        printf("  node %u: status 0x%08x %s, %d bytes at offset %d", e->node_id,
               (unsigned)e->status, Zym2ResultAsString((StatusCode)e->status), e->data_len,
               e->data_offset);
        if (data && e->data_offset >= 0 && e->data_len >= SM_HEADER_SIZE &&
            (size_t)e->data_offset + SM_HEADER_SIZE <= data_len)
            printf(", SM status %u", be32(data + e->data_offset + SM_HDR_STATUS));
        printf("\n");
        ok = ok && e->status == 0;
    }
    fflush(stdout);
    return ok && b->entry_count == expected;
}

#define SM_NODES 3
#define SM_HS_RESP_LEN 4096
#define SM_SR_RESP_LEN 1024

/* Every request goes to all three nodes (bit 2: several nodes, mask 0: every
 * SM-ready one), each answering at most `resp_len` bytes. */
static void sm_to_all_nodes(ClusterSmHeader *h, uint32_t resp_len) {
    h->req_flag = 4;
    h->node_resp_len = resp_len;
    h->resp_node_count = SM_NODES;
}

static SmRequestArgs sm_request(uint32_t session, void *request, void *response,
                                uint32_t resp_len) {
    SmRequestArgs a;
    memset(&a, 0, sizeof a);
    a.handle = session;
    a.request = request;
    a.response = response;
    sm_to_all_nodes(&a.hdr, resp_len);
    return a;
}

static int secure_machine(uint32_t session) {
    /* Handshake: {data length, host order; data}; the answer area holds the
     * record's head, then every node's whole answer. */
    static uint8_t hs_request[4 + 20], hs_response[36 + SM_NODES * SM_HS_RESP_LEN];
    const uint32_t hs_data = 20, hs_capacity = SM_NODES * SM_HS_RESP_LEN - SM_HS_ANSWER_HEAD;
    memset(hs_request + 4, 0x42, hs_data);
    memcpy(hs_request, &hs_data, 4);
    memcpy(hs_response + 32, &hs_capacity, 4);
    SmRequestArgs hs = sm_request(session, hs_request, hs_response, SM_HS_RESP_LEN);
    if (!print_sm_block("SM handshake", Zym2SMAppHandShakeWithArgs(&hs), &hs.block, SM_NODES,
                        NULL, 0))
        return 0;

    /* Send/receive to every node: a 96-byte SM header and 10 data bytes. */
    static uint8_t sr_request[SM_HEADER_SIZE + 10], sr_response[SM_NODES * SM_SR_RESP_LEN];
    put_be32(sr_request + SM_HDR_OPERATION, 9);
    put_be32(sr_request + SM_HDR_DATA_LEN, 10);
    for (uint32_t i = 0; i < 10; ++i) sr_request[SM_HEADER_SIZE + i] = (uint8_t)(i * 3 + 1);
    put_be32(sr_response + SM_HDR_DATA_LEN, SM_NODES * SM_SR_RESP_LEN - SM_HEADER_SIZE);
    SmRequestArgs sr = sm_request(session, sr_request, sr_response, SM_SR_RESP_LEN);
    int ok = print_sm_block("SM send/receive", Zym2SMSendRequestWithArgs(&sr), &sr.block,
                            SM_NODES, sr_response, sizeof sr_response);

    /* The clean-up runs whatever the send/receive gave. */
    SmCleanupArgs cl;
    memset(&cl, 0, sizeof cl);
    cl.handle = session;
    sm_to_all_nodes(&cl.hdr, SM_HEADER_SIZE);
    ok = print_sm_block("SM clean-up", Zym2SMAppCleanupWithArgs(&cl), &cl.block, SM_NODES, NULL,
                        0) &&
         ok;
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s <user> <password> [all|minimum]\n", argv[0]);
        return 2;
    }
    const char *user = argv[1], *password = argv[2];
    const int minimum = argc == 4 && strcmp(argv[3], "minimum") == 0;
    if (argc == 4 && !minimum && strcmp(argv[3], "all") != 0) {
        fprintf(stderr, "unknown scenario %s\n", argv[3]);
        return 2;
    }
    uint32_t app = 0, session = 0, request_id = 0;
    uint64_t context = 0;
    if (!step("register", Zym2Initialize2(0, 0, &app))) return 1;
    if (!step("open session", Zym2OpenSession2(app, &session))) return 1;
    int ok = step("login", Zym2LoginHSM4(session, ZYM2_USER_CU, user, (uint32_t)strlen(user),
                                         (const uint8_t *)password, (uint32_t)strlen(password),
                                         &request_id));
    if (ok && minimum) {
        ok = refused_key(session);
        ok = step("logout", Zym2LogoutHSM(session, ZYM2_USER_CU)) && ok;
    } else if (ok) {
        print_cluster_status("cluster status of the login", request_id);
        if (step("allocate context", Zym2AllocContextNew(session, &context))) {
            printf("  context 0x%016llx (node %u)\n", (unsigned long long)context,
                   (unsigned)(context >> 56));
            ok = step("free context", Zym2FreeContextNew(session, context)) && ok;
        } else {
            ok = 0;
        }
        ok = generate_and_check_key(session) && ok;
        ok = secure_machine(session) && ok;
        ok = step("logout", Zym2LogoutHSM(session, ZYM2_USER_CU)) && ok;
    }
    step("close session", Zym2CloseSession(session));
    return ok ? 0 : 1;
}

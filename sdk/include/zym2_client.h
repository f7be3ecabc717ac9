/* Control of the client transport's per-thread daemon connections (client
 * and direct builds). Each application thread owns one connection, opened on
 * its first request and closed when the thread ends; the connection that
 * registered the application is kept and adopted by the next new thread. */
#ifndef ZYM2_CLIENT_H
#define ZYM2_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Where the daemon listens: environment, else "/opt/hsm/data/application.cfg". */
typedef struct DaemonEndpointConf {
    uint32_t daemon_id;
    uint8_t use_tcp;
    uint32_t tcp_port;
    char path[100]; /* '#' stands for the leading NUL of the abstract name */
} DaemonEndpointConf;

extern DaemonEndpointConf a_conf;

/* Resolves a_conf; 0 or -1. */
int kxm_amberward_cli_get_daemon_sock(void);

/* Connects the calling thread and enters its connection; 0 or -1. */
int kxm_amberward_cli_register_thread(void);
/* Remove the calling (or the given) thread's connection, close its socket
 * and free its pending requests. */
void kxm_amberward_cli_unregister_thread(void);
void kxm_amberward_cli_unregister_thread_new(pthread_t thread);

typedef struct CliThreadsTable CliThreadsTable;
/* A new empty table of 1000 buckets (NULL when out of memory); clears the
 * process's unique info. */
CliThreadsTable *kxm_amberward_cli_create_threads_table(void);
/* Closes every connection of the process, the kept one included, and frees
 * the table. */
void kxm_amberward_cli_delete_threads_table(void);
/* 0; 0x4000021a without `force` when this process already started the SDK;
 * 0x4000004a no memory (an old table stays). */
StatusCode kxm_amberward_cli_recreate_threads_table(int force);

/* The process's ClientUniqueInfo: get 0 or -1 (null); compare 1 differs,
 * 0 equal, -1 null. */
int kxm_amberward_cli_get_cli_unique_info(ClientUniqueInfo *out);
int kxm_amberward_cli_compare_cli_unique_info(const ClientUniqueInfo *info);
/* Re-attaches the process to a daemon whose registration changed; 0 or -1. */
int kxm_amberward_cli_update_interface(const ClientUniqueInfo *info);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif

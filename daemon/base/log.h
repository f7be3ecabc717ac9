/* The daemon's log: one file per start, one line per entry:
 * "<UTC stamp> amberWard ERR|INF|DBG: <function>: <text>". Entries whose
 * level bit is not in log_level, or written while log_fp is NULL, are
 * dropped. Any thread may log; each entry is one formatted write. */
#ifndef AW_DAEMON_LOG_H
#define AW_DAEMON_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { AW_LOG_ERR = 1, AW_LOG_INF = 2, AW_LOG_DBG = 4 };

extern FILE *log_fp;
extern uint32_t log_level; /* 7 until the configuration sets 1, 3 or 7 */

/* UTC "%Y-%m-%dT%H:%M:%SZ" into a 32-byte buffer; empty on clock failure. */
char *get_formatted_time(char *buf);

void aw_log(uint32_t level, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define LOG_ERR(...) aw_log(AW_LOG_ERR, __func__, __VA_ARGS__)
#define LOG_INF(...) aw_log(AW_LOG_INF, __func__, __VA_ARGS__)
#define LOG_DBG(...) aw_log(AW_LOG_DBG, __func__, __VA_ARGS__)
/* For steps that log under their own step name. */
#define LOG_ERR_AS(name, ...) aw_log(AW_LOG_ERR, name, __VA_ARGS__)
#define LOG_INF_AS(name, ...) aw_log(AW_LOG_INF, name, __VA_ARGS__)
#define LOG_DBG_AS(name, ...) aw_log(AW_LOG_DBG, name, __VA_ARGS__)

/* 1 when path is a directory the process may write, else 0. */
int is_accessable_directory(const char *path);

/* Log directory prefix from logfiles_location: "" (current directory) or
 * "<location>/"; prints the notices when it falls back. */
void daemon_log_prefix(const char *logfiles_location, char *prefix, size_t len);

/* Creates "<prefix>amberWard.<daemon_id>.XXXXXX.log" (mode 0600), opens it
 * as log_fp, line-buffered. Returns 0, or the exit status the caller exits
 * with (-1, or the failing setvbuf result) after printing the reason. The
 * path is written to path_out. */
int open_daemon_log(const char *prefix, int daemon_id, char *path_out, size_t path_len);

/* Closes log_fp (at exit). */
void close_daemon_log(void);

#ifdef __cplusplus
}
#endif

#endif

/* The critical-error report of an operation that left the cluster
 * inconsistent: the JSON info file, for a failed cluster login the notice
 * (msg_type 18) to every server that is not down, and the site's alert
 * script started in the background with the file's path. Runs on the
 * thread that answers the operation, under its ctx_lock. */
#ifndef AW_HA_CRITICAL_REPORT_H
#define AW_HA_CRITICAL_REPORT_H

#include <cstdint>

struct OpContext;

enum { CRITICAL_NOTICE_TYPE = 18, CRITICAL_NOTICE_BODY = 280 };

/* 0, or -1 when the operation is of no reported kind. */
int handle_critical_error(OpContext *ctx);

/* Starts the CriticalAlertScript setting as `sh <script> <file>`: no shell
 * command line is built, so neither path is parsed; the script is not
 * waited for, inherits no descriptor but 0-2 and leaves no zombie. 0, or -1
 * after the log line (no script set, unreadable, script and file too long
 * for the alert's 1019-character limit, or no process). */
int run_critical_script(const char *file);

#endif

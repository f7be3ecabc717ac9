/* The start sequence of kst_client_daemon: command line, SDK version, log,
 * configuration, work directory, detaching, global locks, open-file limit,
 * start_daemon and the orderly release. Main thread only. */
#ifndef AW_DAEMON_MAIN_H
#define AW_DAEMON_MAIN_H

#include <cstdint>

#include "version_text.h"

#define AW_DAEMON_FOREGROUND_ENV "AW_DAEMON_FOREGROUND"

/* Runs the daemon; returns the process exit status. Every failure returns a
 * non-zero status (-1, or the log's own buffering result). */
int kst_client_daemon_main(int argc, char **argv);

void print_help(const char *program);

/* 1 when the five-byte record is the API version this daemon speaks. */
int sdk_version_matches(const uint8_t *version);

/* Creates "<hsm root>/daemon/<id>" with every missing parent and sets
 * cluster_info_file; 0, or -1 after "Failed to create %s directory". */
int make_work_directory(int daemon_id);

/* Requires a hard open-file limit of at least 3000 and sets the soft limit to
 * exactly 3000; 0, or -1 after its ERR line. */
int apply_fd_limit(void);

#endif

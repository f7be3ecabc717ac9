/* C face of the fake daemon for test programs written in C: one daemon on
 * the abstract socket, exported to the SDK through its environment. */
#ifndef FAKE_DAEMON_C_H
#define FAKE_DAEMON_C_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeDaemonC FakeDaemonC;

/* Starts a daemon that checks a new thread's unique info when
 * `validate_apps` is set; NULL on failure. */
FakeDaemonC *fake_daemon_c_start(int validate_apps);
/* Connections accepted so far. */
unsigned fake_daemon_c_accepted(FakeDaemonC *d);
void fake_daemon_c_stop(FakeDaemonC *d);

#ifdef __cplusplus
}
#endif

#endif

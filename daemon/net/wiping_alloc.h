/* libevent's memory is wiped before it goes back to the heap: the input
 * buffers of application connections hold what the applications sent
 * (clear passwords of logins and user authorizations among it) until
 * libevent frees their chains, well after the request was copied out. */
#ifndef AW_NET_WIPING_ALLOC_H
#define AW_NET_WIPING_ALLOC_H

/* Makes libevent allocate through the wiping functions. Must run before
 * any other libevent call of the process (start of main). `release` frees
 * a wiped block; NULL is free() (tests observe the wipe with their own). */
void install_wiping_libevent_alloc(void (*release)(void *) = nullptr);

#endif

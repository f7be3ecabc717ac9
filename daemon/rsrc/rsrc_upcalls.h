/* What the resource tracker calls of the layers above it at run time: a
 * closing application connection leaves the intake's pending-login and
 * list-users lists. Filled by route/upcalls.cpp, so this folder includes no
 * intake header. Any thread. */
#ifndef AW_DAEMON_RSRC_UPCALLS_H
#define AW_DAEMON_RSRC_UPCALLS_H

struct Connection;

struct RsrcUpcalls {
    /* intake_forget_connection (app_intake.h). */
    void (*forget_app_connection)(Connection *conn);
};

extern const RsrcUpcalls rsrc_upcalls;

#endif

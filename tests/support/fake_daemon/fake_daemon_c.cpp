// C wrapper over fake::FakeDaemon; see fake_daemon_c.h.
#include "fake_daemon_c.h"

#include <exception>

#include "fake_daemon.h"

struct FakeDaemonC {
    fake::FakeDaemon daemon;
    explicit FakeDaemonC(fake::Options o) : daemon(o) {}
};

extern "C" FakeDaemonC *fake_daemon_c_start(int validate_apps) {
    try {
        fake::Options o;
        // Any nonzero int counts as true, as is usual in C.
        o.validate_apps = validate_apps != 0;
        auto *d = new FakeDaemonC(o);
        d->daemon.export_endpoint();
        return d;
    } catch (const std::exception &) {
        // A C caller cannot catch exceptions, so a std::exception thrown during start-up ends here
        // and is reported as a null pointer.
        return nullptr;
    }
}

extern "C" unsigned fake_daemon_c_accepted(FakeDaemonC *d) {
    return static_cast<unsigned>(d->daemon.accepted());
}

extern "C" void fake_daemon_c_stop(FakeDaemonC *d) {
    delete d;
}

// A test's own AW_ROOT (a fresh temporary folder) and a clean daemon
// endpoint environment; everything is undone when the object goes. Tests
// that start the SDK also stop it (stop_sdk) before the folder goes.
#ifndef SDK_TEST_ENV_H
#define SDK_TEST_ENV_H

#include <stdlib.h>

#include <string>

#include "temp_dir.h"
#include "zym2_api.h"

class SdkTestEnv {
  public:
    SdkTestEnv() : dir_("aw-sdk") {
        setenv("AW_ROOT", dir_.path().c_str(), 1);
        clear_endpoint();
    }
    ~SdkTestEnv() {
        clear_endpoint();
        unsetenv("AW_ROOT");
    }
    SdkTestEnv(const SdkTestEnv &) = delete;
    SdkTestEnv &operator=(const SdkTestEnv &) = delete;

    const std::string &root() const { return dir_.path(); }

    // Closes every daemon connection and forgets the process start-up.
    static void stop_sdk() {
        Zym2SDKCleanup();
        process_id = -1;
        global_dma_mode = 0;
    }

  private:
    static void clear_endpoint() {
        for (const char *v :
             {"amberward_daemon_socket_type", "amberward_daemon_tcp_port", "amberward_daemon_id"})
            unsetenv(v);
    }
    aw::TempDir dir_;
};

#endif

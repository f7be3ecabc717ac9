// A test's own AW_ROOT (a fresh temporary folder) and a clean daemon
// endpoint environment; everything is undone when the object goes. Tests
// that start the SDK also stop it (stop_sdk) before the folder goes.
#ifndef SDK_TEST_ENV_H
#define SDK_TEST_ENV_H

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "zym2_api.h"

class SdkTestEnv {
  public:
    SdkTestEnv() {
        char tmpl[] = "/tmp/aw_sdk_test_XXXXXX";
        if (mkdtemp(tmpl)) root_ = tmpl;
        setenv("AW_ROOT", root_.c_str(), 1);
        clear_endpoint();
    }
    ~SdkTestEnv() {
        clear_endpoint();
        unsetenv("AW_ROOT");
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    SdkTestEnv(const SdkTestEnv &) = delete;
    SdkTestEnv &operator=(const SdkTestEnv &) = delete;

    bool ok() const { return !root_.empty(); }
    const std::string &root() const { return root_; }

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
    std::string root_;
};

#endif

// Legacy helpers of the HSM driver's device nodes ("/dev/zt4k", then
// "/dev/zt4k1".."/dev/zt4k3"). No program of the system calls them and the
// nodes do not exist on hosts that reach their HSMs over the network, where
// opening fails with the usual status. The descriptor table is set up
// before worker threads start and is not locked.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zym2_helpers.h"

namespace {

constexpr uint32_t kDevices = 4;
constexpr unsigned long kDebugRequest = 0xC010C007UL;
constexpr char kDeviceBase[] = "/dev/zt4k";

int g_device_fd[kDevices] = {-1, -1, -1, -1};

bool known_device(uint32_t dev) {
    if (dev < kDevices) return true;
    std::printf("ZT4K device %d does not exist\n", static_cast<int32_t>(dev));
    return false;
}

}  // namespace

extern "C" int CspInitialize(uint32_t dev) {
    if (!known_device(dev)) return -1;
    if (g_device_fd[dev] >= 0) return 0;
    char path[32];
    if (dev == 0)
        std::snprintf(path, sizeof path, "%s", kDeviceBase);
    else
        std::snprintf(path, sizeof path, "%s%d", kDeviceBase, static_cast<int>(dev));
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        std::printf("Couldn't open file\n");
        std::printf("%s: %s\n", path, std::strerror(err));
        return 1;
    }
    g_device_fd[dev] = fd;
    return 0;
}

extern "C" int CspShutdown(uint32_t dev) {
    if (dev < kDevices && g_device_fd[dev] >= 0) {
        close(g_device_fd[dev]);
        g_device_fd[dev] = -1;
    }
    return 0;
}

extern "C" int CspDebug(void *block, uint32_t dev) {
    if (!block) {
        std::printf("Null parameters are passed");
        return static_cast<int>(ZYM2_ERR_INVALID_INPUT);
    }
    if (!known_device(dev)) return -1;
    if (g_device_fd[dev] < 0) {
        std::printf("Device file is not open");
        return -1;
    }
    return ioctl(g_device_fd[dev], kDebugRequest, block);
}

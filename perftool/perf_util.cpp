// Status classes, random data, key-type mapping, digest lengths.
#include "perf_util.h"

#include <cstdio>

#include "perf_settings.h"

namespace perftool {

int check_return_value(StatusCode status, uint32_t transient_ok) {
    switch (status) {
        case 0:
        case 187:         // HSM busy
        case 261:         // firmware log buffer full
        case 321:         // DRBG service busy
        case 0x40000080:  // request pending
            return 0;
        case 0x30000082:  // cluster operation timed out
        case 0x30000088:  // server connection lost during the operation
        case 0x3000008b:  // key creation and its clean-up failed
        case 0x40000045:  // time-out receiving from the daemon
        case 0x4000004e:
        case 0x40000059:  // operation already in progress
            return (transient_ok & 0xFF) ? 0 : 1;
        default:
            return 1;
    }
}

uint8_t *getrandom(uint8_t *buf, uint32_t size) {
    FILE *f = std::fopen("/dev/urandom", "rb");
    if (!f) {
        line("Error in open random file");
        return nullptr;
    }
    size_t got = std::fread(buf, 1, size, f);
    std::fclose(f);
    return got == size ? buf : nullptr;
}

int32_t getKeyType(int index) {
    switch (index) {
        case 0:
            return 0;
        case 1:
            return 31;
        case 2:
            return 21;
        default:
            line("ERROR: Invalid key type is passed ");
            return -1;
    }
}

uint32_t digest_length(uint32_t hash_type) {
    static const uint32_t kLengths[11] = {16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28};
    return hash_type >= 1 && hash_type <= 11 ? kLengths[hash_type - 1] : 0;
}

}  // namespace perftool

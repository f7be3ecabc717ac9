/* Fixed system paths ("/opt/hsm/...", "/opt/logs/...") and the one switch
 * that moves them for tests: when the environment variable AW_ROOT is set,
 * it replaces the leading "/opt". Without it every path is the real one. */
#ifndef ZYM2_FIXED_PATHS_H
#define ZYM2_FIXED_PATHS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AW_ROOT_ENV "AW_ROOT"

/* Writes the effective form of `real_path` (which starts with "/opt/") into
 * buf and returns buf; NULL when it does not fit. Paths outside "/opt" are
 * returned unchanged. Reads the environment on every call. */
const char *aw_fixed_path(const char *real_path, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif

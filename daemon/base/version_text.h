/* The display form of a five-byte version record, shared by the start-up
 * banner and the server handshake's log line. Any thread. */
#ifndef AW_DAEMON_VERSION_TEXT_H
#define AW_DAEMON_VERSION_TEXT_H

#include <cstdint>

/* "%u.%02u.%02u.%02u", with "-Tag%02u" when the tag (byte 4) is not 0, of a
 * five-byte version record {major, minor, patch, build, tag}; buf holds 64. */
char *get_version_string(const uint8_t *version, char *buf);

#endif

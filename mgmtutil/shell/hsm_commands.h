// What the HSM, partition, policy and Secure Machine command handlers share:
// the text tables indexed by HSM values, and the HSM and partition
// information printers (kept apart so a test can print a record it made).
// Shell thread.
#ifndef AMBERW_HSM_COMMANDS_H
#define AMBERW_HSM_COMMANDS_H

#include <cstddef>
#include <cstdint>

#include "server_conn.h"

namespace amberw {

// The text of `value` in `table` (n entries), else "Unknown (<value>)" in
// `spare` (at least 24 bytes): the HSM may send a value no table names.
const char *table_text(const char *const *table, size_t n, int value, char *spare);
// The FIPS state text of a state (-1 zeroized .. 3).
const char *fips_state_text(int state, char *spare);

// Reads the HSM information into the server's copy and prints it; the
// operation's status.
int gethsm_info_node(ServerConn *s);
// Reads the partition information into the server's copy and prints it.
int get_part_info_node(ServerConn *s);
// The printers alone, on a 712-byte HSM and a 248-byte partition record.
void print_hsm_info(const uint8_t *info);
void print_partition_info(const uint8_t *info);

}  // namespace amberw

#endif

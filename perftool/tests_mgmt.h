// The management tests (16 FIPS random, 32-37) and the list of the keys
// that key generation and key import make.
#ifndef PERFTOOL_TESTS_MGMT_H
#define PERFTOOL_TESTS_MGMT_H

#include <cstdint>
#include <mutex>

#include "perf_records.h"

namespace perftool {

// One created key on the circular list; the sentinel holds no key.
struct KeyHandleNode {
    KeyHandleNode *next;
    KeyHandleNode *previous;
    uint64_t key_handle;
};
extern KeyHandleNode keyhandle_list;
extern std::mutex keyhandle_lock;

// Appends under keyhandle_lock; false when no node could be made.
bool append_key_handle(uint64_t handle);
// After the workers are joined: deletes every listed key on the main
// session and empties the list.
void delete_listed_keys();

// The built-in key of the import test for 128, 192 or 256 bits; else null.
const uint8_t *sym_key(uint32_t bits);

void get_test_func_mgmnt(uint32_t type, TestOps *ops);
void get_test_func_key_generation(uint32_t type, TestOps *ops);
void get_test_func_key_import(uint32_t type, TestOps *ops);
void get_test_func_get_partition_info(uint32_t type, TestOps *ops);
void get_test_func_get_session_info(uint32_t type, TestOps *ops);
void get_test_func_get_m_value(uint32_t type, TestOps *ops);
void get_test_func_login_to_hsm(uint32_t type, TestOps *ops);

}  // namespace perftool

#endif

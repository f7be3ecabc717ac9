// One test run: the parameters asked for it, its key set-up and clean-up,
// the workers released together and the report loop of one rate line a
// second.
#ifndef PERFTOOL_HARNESS_H
#define PERFTOOL_HARNESS_H

#include <cstdint>

#include "perf_records.h"

namespace perftool {

// What the prompts of a run decide; copied into every worker's record.
struct RunParams {
    uint32_t packet_size = 128;
    uint32_t key_size = 0;
    uint32_t modulus_size = 1024;
    uint32_t nonce_length = 0;
    uint32_t aad_length = 0;
    uint32_t tag_length = 0;
    uint32_t hash_length = 0;
    uint32_t hash_type = 5;
    uint32_t record_cipher = 5;
    uint32_t curve = 2;
    uint32_t cipher_mode = 0;
    uint32_t mac_operation = 0;
    int32_t key_type = -1;
    uint8_t token = 0;
    uint8_t static_key = 0;
    uint32_t service_number = 0;
    int32_t run_word = 1;
    uint8_t verify = 0;
};

// Worker i's record of a run of `type` (session, keys of the run, `p`), as
// run_workers fills it before starting the worker.
void fill_worker_record(TestThreadCtx *t, uint32_t i, uint32_t type, uint32_t non_blocking,
                        uint8_t audit_data, const RunParams &p);

// One complete test run (Part of the menu loop).
void local_spawn_thread(uint32_t workers, uint32_t type, uint32_t non_blocking, uint8_t audit_data);

// Starts `workers` workers of `type` with `p`, releases them together,
// prints the rate lines until the run time ends, the run stops or every
// worker has finished, then stops and joins them. The keys are the run's
// (run_shared()).
void run_workers(uint32_t workers, uint32_t type, uint32_t non_blocking, uint8_t audit_data,
                 const RunParams &p);

}  // namespace perftool

#endif

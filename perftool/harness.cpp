// Workers started behind the barrier and the report loop. The report loop
// sleeps to the deadlines release + k seconds on the monotonic clock, so a
// slow round or a signal does not move the later ones.
#include "harness.h"

#include <memory>
#include <new>

#include "perf_settings.h"
#include "worker_loops.h"

namespace perftool {

void fill_worker_record(TestThreadCtx *t, uint32_t i, uint32_t type, uint32_t non_blocking,
                        uint8_t audit_data, const RunParams &p) {
    const RunShared &r = run_shared();
    t->session = settings().main_session_handle;
    t->packet_size = p.packet_size;
    t->key_size = p.key_size;
    t->modulus_size = p.modulus_size;
    t->nonce_length = p.nonce_length;
    t->aad_length = p.aad_length;
    t->tag_length = p.tag_length;
    t->hash_length = p.hash_length;
    t->public_key = r.Public;
    t->private_key = r.Private;
    t->sym_key = r.SymKey;
    t->record_cipher = p.record_cipher;
    t->curve = p.curve;
    t->cipher_mode = p.cipher_mode;
    t->mac_operation = p.mac_operation;
    t->index = i;
    t->type = type;
    t->non_blocking = non_blocking;
    t->key_type = p.key_type;
    t->hash_type = p.hash_type;
    t->token = p.token;
    t->service_number = p.service_number;
    t->audit_data = audit_data;
    t->run_word = p.run_word;
    t->verify = p.verify;
}

namespace {

timespec plus_seconds(timespec at, uint32_t seconds) {
    at.tv_sec += seconds;
    return at;
}

void report_loop(TestThreadCtx *records, uint32_t workers) {
    timespec release{};
    clock_gettime(CLOCK_MONOTONIC, &release);
    uint64_t last_ok = 0, last_rejected = 0;
    for (uint32_t round = 1; round <= settings().RunTime; ++round) {
        seam().sleep_until(plus_seconds(release, round));
        // Every record counts, finished or not: a worker's last operations
        // stay in the sums, so no increase is negative.
        uint64_t ok = 0, rejected = 0;
        uint32_t finished = 0;
        for (uint32_t i = 0; i < workers; ++i) {
            finished += records[i].finished.load(std::memory_order_acquire);
            ok += records[i].successes.load(std::memory_order_relaxed);
            rejected += records[i].rejections.load(std::memory_order_relaxed);
        }
        if (stopping() || finished == workers) break;
        if (settings().print_rejections)
            say("OPERATIONS[REJECTIONS]/second\t\t %u[%u]/1\n", static_cast<unsigned>(ok - last_ok),
                static_cast<unsigned>(rejected - last_rejected));
        else
            say("OPERATIONS/second\t\t %u/1\n", static_cast<unsigned>(ok - last_ok));
        std::fflush(out());
        last_ok = ok;
        last_rejected = rejected;
    }
}

}  // namespace

void run_workers(uint32_t workers, uint32_t type, uint32_t non_blocking, uint8_t audit_data,
                 const RunParams &p) {
    std::unique_ptr<TestThreadCtx[]> records(new (std::nothrow) TestThreadCtx[workers]);
    if (!records) {
        line("Memory allocation failed");
        return;
    }
    sync_barrier().init(workers + 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    uint32_t started = 0;
    for (; started < workers; ++started) {
        fill_worker_record(&records[started], started, type, non_blocking, audit_data, p);
        if (seam().start_thread(&records[started].thread, &attr, test_thread, &records[started]))
            break;
    }
    pthread_attr_destroy(&attr);
    if (started < workers) {
        // A worker that could not be started stops the run as a failed
        // init does; the ones started pass the barrier without it.
        line("unable to initialize operation ");
        stop_run();
        sync_barrier().withdraw(workers - started);
    }
    sync_barrier().wait();
    if (!stopping()) report_loop(records.get(), workers);
    stop_run();
    for (uint32_t i = 0; i < started; ++i) pthread_join(records[i].thread, nullptr);
}

}  // namespace perftool

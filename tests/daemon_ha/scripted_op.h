// A handler set whose steps the test writes: the framework's tests run it
// on the fake cluster in place of a real operation. The script is set
// before any thread runs an operation; the counters are atomic.
#ifndef AW_TESTS_HA_SCRIPTED_OP_H
#define AW_TESTS_HA_SCRIPTED_OP_H

#include <atomic>
#include <cstdlib>
#include <functional>

#include "op_context.h"

namespace awtest {

struct OpScript {
    std::function<int(OpContext *, HaEvent *)> on_event;
    std::function<int(OpContext *)> on_timeout;
    std::function<void(OpContext *, ServerCtx *)> on_close;
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> events{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> closes{0};
    std::atomic<bool> fail_priv{false};

    void reset() {
        on_event = nullptr;
        on_timeout = nullptr;
        on_close = nullptr;
        created = destroyed = events = timeouts = closes = 0;
        fail_priv = false;
    }
};

inline OpScript &script() {
    static OpScript s;
    return s;
}

inline void *scripted_create() {
    if (script().fail_priv) return nullptr;
    script().created++;
    return std::malloc(1);
}
inline void scripted_destroy(void *p) {
    script().destroyed++;
    std::free(p);
}
inline int scripted_timeout(OpContext *ctx) {
    script().timeouts++;
    if (script().on_timeout) return script().on_timeout(ctx);
    set_ha_error_status(ctx, HA_CAUSE_TIMEOUT);
    send_status_to_app(ctx);
    return 0;
}
inline void scripted_close(OpContext *ctx, ServerCtx *server) {
    script().closes++;
    if (script().on_close) script().on_close(ctx, server);
}
inline int scripted_step(OpContext *ctx, HaEvent *ev) {
    script().events++;
    return script().on_event ? script().on_event(ctx, ev) : 0;
}

inline const HaOpHandlers kScriptedHandlers = {
    .create_priv = scripted_create,
    .destroy_priv = scripted_destroy,
    .timeout = scripted_timeout,
    .server_close = scripted_close,
    .sm_handler = scripted_step,
    .get_key_handles = nullptr,
};

// The framework's time limits for the opcodes the tests use; 45 has no
// handler set, as an operation whose set is not built.
inline const HaOpRow kScriptedRows[] = {
    {'r', 1, 0, &kScriptedHandlers, 10},
    {'r', 0, 1, &kScriptedHandlers, 0},
    {0, 13, 0, &kScriptedHandlers, 120},
    {0, 21, 0, &kScriptedHandlers, 120},
    {0, 23, 0, &kScriptedHandlers, 120},
    {0, 25, 0, &kScriptedHandlers, 1080},
    {0, 45, 0, nullptr, 120},
    {0, 266, 0, &kScriptedHandlers, 0},
};

inline void use_scripted_rows() {
    script().reset();
    ha_set_op_rows(kScriptedRows, sizeof kScriptedRows / sizeof kScriptedRows[0]);
}

}  // namespace awtest

#endif

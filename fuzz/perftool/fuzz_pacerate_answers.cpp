// The answers pacerate reads, from one byte stream: the start-up questions,
// then menu answers, each selection followed by its run's parameter
// prompts, until the input ends. Every reader must end at the end of input
// (no prompt may loop without reading). Nothing reaches the SDK.
#include <cstdio>

#include "driver.h"
#include "harness.h"
#include "perf_settings.h"
#include "prompt_reader.h"
#include "run_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = std::fopen("/dev/null", "w");
    FILE *input = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!input) return 0;
    perftool::set_streams(sink, input);
    perftool::settings() = perftool::Settings{};
    perftool::settings().fipsState = size && (data[0] & 1) ? 2 : 0;
    try {
        perftool::choose_mode();
        if (!perftool::settings().latency_test) perftool::ask_run_time();
        for (;;) {
            if (perftool::settings().latency_test) perftool::ask_iterations();
            uint32_t type = 0;
            perftool::MenuAction action = perftool::menu_choice(perftool::menu_answer(), &type);
            if (action == perftool::MenuAction::Exit) break;
            if (action != perftool::MenuAction::Run) continue;
            perftool::RunParams p;
            perftool::ask_run_params(type, perftool::settings().non_blocking, &p);
        }
    } catch (const perftool::InputEnded &) {
    }
    perftool::set_streams(nullptr, nullptr);
    std::fclose(input);
    return 0;
}

// The tool's process-wide state and its output.
#include "perf_settings.h"

#include <cstdarg>

namespace perftool {

namespace {
FILE *g_out = nullptr;
FILE *g_in = nullptr;
}  // namespace

Settings &settings() {
    static Settings s;
    return s;
}

RunShared &run_shared() {
    static RunShared r;
    return r;
}

FILE *out() {
    return g_out ? g_out : stdout;
}
FILE *in() {
    return g_in ? g_in : stdin;
}

void set_streams(FILE *output, FILE *input) {
    g_out = output;
    g_in = input;
}

void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out(), fmt, ap);
    va_end(ap);
}

// One call, so that lines of several workers never interleave.
void line(const char *text) {
    std::fprintf(out(), "%s\n", text);
}

}  // namespace perftool

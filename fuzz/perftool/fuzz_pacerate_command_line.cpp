// The command line of pacerate: the input's lines are the arguments after
// the program name.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "perf_settings.h"

// Splits the input at newlines into arguments behind a fixed program name, then parses them into
// fresh settings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = std::fopen("/dev/null", "w");
    perftool::set_streams(sink, nullptr);
    std::vector<std::string> args{"./pacerate"};
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    // Only a non-empty tail is added, so "a\n\nb" gives a, an empty argument and b.
    if (!arg.empty()) args.push_back(arg);
    // Pointers wait until args is complete, because growth moves the strings.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    perftool::Settings s;
    perftool::parse_command_line(static_cast<int>(argv.size()), argv.data(), &s);
    return 0;
}

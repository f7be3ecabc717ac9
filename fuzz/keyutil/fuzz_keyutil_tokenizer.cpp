// One arbitrary line through the tokenizer: every stored word is within the
// word limit, the count within the vector, and the words are freed after.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell_state.h"
#include "tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.c_str();  // a line ends at its first NUL, as read lines do
    int count = -1;
    char **v = keyutil::GetCommandLineArgs(line.c_str(), &count);
    if (count < 1 || count > keyutil::kMaxWords + 1) std::abort();
    for (int i = 1; i < count; ++i)
        if (!v[i] || std::strlen(v[i]) > keyutil::kMaxWordLen) std::abort();
    keyutil::free_vector_words();
    return 0;
}

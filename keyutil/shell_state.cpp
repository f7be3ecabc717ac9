// The shell's globals and their reset after each command.
#include "shell_state.h"

#include <cstdio>
#include <cstdlib>

namespace keyutil {

// Holds the shell's process-wide state and its two shared steps: freeing the current line's words,
// and aborting when memory runs out.
uint32_t session_handle = 0;
uint32_t application_id = 0;
char partition_name[16] = {};
int8_t fipsState = 0;
char *vector[kVectorSlots] = {};
int word_count = 1;

void free_vector_words() {
    for (int i = 1; i < 100; ++i) {
        std::free(vector[i]);
        // Nulling makes a repeated call harmless, as free ignores null.
        vector[i] = nullptr;
    }
    word_count = 1;
}

void critical_out_of_memory() {
    std::printf("CRITICAL ERR: %s\n", "Memory allocation failed \n");
    std::fflush(stdout);
    std::abort();
}

}  // namespace keyutil

// A fuzz input as a file the readers can open by path: an in-memory file
// (memfd) rewritten for every input, so fuzzing writes nothing to disk.
#ifndef FUZZ_SDK_FUZZ_INPUT_FILE_H
#define FUZZ_SDK_FUZZ_INPUT_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzInputFile {
  public:
    FuzzInputFile() : fd_(memfd_create("fuzz_input", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const char *set(const uint8_t *data, size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        if (size && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
        return path_.c_str();
    }

  private:
    int fd_;
    std::string path_;
};

// The readers print their messages; fuzzing does not need them.
inline void silence_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

#endif

// Scratch files for the fuzz targets whose readers take paths: one private
// folder per process, files rewritten for every input, the readers'
// messages silenced. A reader runs with the folder as its working folder
// (InFolder), so relative names in an input land in it; libFuzzer's own
// paths are left as they were.
#ifndef AW_FUZZ_SCRATCH_FILES_H
#define AW_FUZZ_SCRATCH_FILES_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzscratch {

inline const std::string &folder() {
    static const std::string dir = [] {
        // Memory-backed when the host has it: every input rewrites files.
        char shm[] = "/dev/shm/aw-fuzz-files.XXXXXX", tmp[] = "/tmp/aw-fuzz-files.XXXXXX";
        const char *d = mkdtemp(shm);
        if (!d) d = mkdtemp(tmp);
        if (!d) std::abort();
        std::freopen("/dev/null", "w", stdout);
        return std::string(d);
    }();
    return dir;
}

// The folder as working folder while it lives.
class InFolder {
  public:
    InFolder() : back_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (back_ < 0 || chdir(folder().c_str()) != 0) std::abort();
    }
    ~InFolder() {
        if (fchdir(back_) != 0) std::abort();
        close(back_);
    }
    InFolder(const InFolder &) = delete;
    InFolder &operator=(const InFolder &) = delete;

  private:
    int back_;
};

// Writes `len` bytes to `name` in the folder; its full path.
inline std::string put(const char *name, const uint8_t *data, size_t len) {
    std::string path = folder() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (len && std::fwrite(data, 1, len, f) != len) std::abort();
    std::fclose(f);
    return path;
}

inline std::string put(const char *name, const std::string &text) {
    return put(name, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Splits the input at each "\n--\n" into at most `max` parts.
inline std::vector<std::string> split(const uint8_t *data, size_t size, size_t max) {
    std::vector<std::string> parts;
    std::string rest(reinterpret_cast<const char *>(data), size);
    const std::string mark = "\n--\n";
    while (parts.size() + 1 < max) {
        size_t at = rest.find(mark);
        if (at == std::string::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.erase(0, at + mark.size());
    }
    parts.push_back(rest);
    while (parts.size() < max) parts.emplace_back();
    return parts;
}

}  // namespace fuzzscratch

#endif

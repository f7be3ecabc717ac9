// What the seed-writing programs share: `<program> <folder>` writes each
// seed to <folder>/<target>/<name>, byte for byte the same on every run, so
// the checked-in seeds can be compared with a fresh run. One thread.
#ifndef AW_FUZZ_SEED_WRITER_H
#define AW_FUZZ_SEED_WRITER_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using SeedBytes = std::vector<uint8_t>;

inline SeedBytes seed_bytes(const std::string &s) {
    return SeedBytes(s.begin(), s.end());
}

class SeedFolder {
  public:
    explicit SeedFolder(std::string root) : root_(std::move(root)) {}

    void write(const std::string &target, const std::string &name, const SeedBytes &bytes) {
        const std::filesystem::path dir = std::filesystem::path(root_) / target;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            failed_ = true;
        }
    }
    bool failed() const { return failed_; }

  private:
    std::string root_;
    bool failed_ = false;
};

// main() of a seed writer: checks the argument, runs `fill`, reports.
template <typename Fill>
int run_seed_writer(int argc, char **argv, Fill fill) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    SeedFolder folder(argv[1]);
    fill(folder);
    return folder.failed() ? 1 : 0;
}

#endif

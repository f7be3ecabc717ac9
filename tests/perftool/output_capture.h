// The tool's output collected in memory for one test; the tool writes to
// standard output again when the capture ends.
#ifndef PERFTOOL_TEST_OUTPUT_CAPTURE_H
#define PERFTOOL_TEST_OUTPUT_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "perf_settings.h"

namespace perftest {

class OutputCapture {
  public:
    explicit OutputCapture(const std::string &input = "") {
        out_ = open_memstream(&buf_, &len_);
        if (!input.empty())
            in_ = fmemopen(const_cast<char *>(input_.assign(input).data()), input_.size(), "r");
        perftool::set_streams(out_, in_);
    }
    ~OutputCapture() {
        perftool::set_streams(nullptr, nullptr);
        std::fclose(out_);
        if (in_) std::fclose(in_);
        std::free(buf_);
    }
    std::string text() {
        std::fflush(out_);
        return std::string(buf_, len_);
    }

  private:
    std::string input_;
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
};

}  // namespace perftest

#endif

// Builds inputs for targets that read them through FuzzedDataProvider: each
// call stores a value where the provider's matching call will take it back
// (integers from the end, most significant byte first; byte strings from
// the front). A writer is filled by one thread and then copied out.
#ifndef AW_FUZZ_FDP_WRITER_H
#define AW_FUZZ_FDP_WRITER_H

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

class FdpWriter {
  public:
    // What ConsumeIntegralInRange<T>(min, max) returns as `value`.
    template <typename T>
    void in_range(T min, T max, T value) {
        if (value < min || value > max) std::abort();
        const uint64_t range = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
        const uint64_t v = static_cast<uint64_t>(value) - static_cast<uint64_t>(min);
        int n = 0;
        for (size_t off = 0; off < sizeof(T) * CHAR_BIT && (range >> off) > 0; off += CHAR_BIT) ++n;
        for (int i = n - 1; i >= 0; --i) back_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // ConsumeIntegral<T>().
    template <typename T>
    void integral(T value) {
        in_range(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value);
    }
    // ConsumeBool().
    void boolean(bool value) { integral<uint8_t>(value ? 1 : 0); }
    // PickValueInArray over `size` entries.
    void pick(size_t index, size_t size) { in_range<size_t>(0, size - 1, index); }
    // ConsumeBytes(bytes.size()).
    void bytes(const std::vector<uint8_t> &b) { front_.insert(front_.end(), b.begin(), b.end()); }

    // The input: front bytes, then the integers in reverse order of taking.
    std::vector<uint8_t> input() const {
        std::vector<uint8_t> out = front_;
        out.insert(out.end(), back_.rbegin(), back_.rend());
        return out;
    }

  private:
    std::vector<uint8_t> front_;
    std::vector<uint8_t> back_;  // in the order the provider takes them
};

#endif

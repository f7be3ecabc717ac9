// Looks into every heap block the calling thread frees while a watch is
// alive, for bytes that must not be left behind (a key, a plaintext). It
// uses the sanitizers' free hook, so it works in the ASan and TSan builds
// only (available() says so); other threads' frees are not looked at.
#ifndef AW_TESTS_FREED_BLOCK_WATCH_H
#define AW_TESTS_FREED_BLOCK_WATCH_H

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AW_FREE_HOOKS 1
#endif
#endif
#if !defined(AW_FREE_HOOKS) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define AW_FREE_HOOKS 1
#endif

#ifdef AW_FREE_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace awtest {

class FreedBlockWatch {
  public:
    static bool available() {
#ifdef AW_FREE_HOOKS
        return true;
#else
        return false;
#endif
    }

    explicit FreedBlockWatch(std::vector<uint8_t> secret) : secret_(std::move(secret)) {
#ifdef AW_FREE_HOOKS
        static const int installed = __sanitizer_install_malloc_and_free_hooks(
            &FreedBlockWatch::on_malloc, &FreedBlockWatch::on_free);
        (void)installed;
        active() = this;
#endif
    }
    ~FreedBlockWatch() {
        active() = nullptr;
    }
    FreedBlockWatch(const FreedBlockWatch &) = delete;
    FreedBlockWatch &operator=(const FreedBlockWatch &) = delete;

    // Blocks freed that still held the secret.
    size_t leaks() const {
        return leaks_;
    }
    // Whether the block at `p` was freed while watching.
    bool saw_free_of(const void *p) const {
        for (const void *f : freed_)
            if (f == p) return true;
        return false;
    }

  private:
    static FreedBlockWatch *&active() {
        static thread_local FreedBlockWatch *w = nullptr;
        return w;
    }
    static void on_malloc(const volatile void *, size_t) {}
    static void on_free(const volatile void *ptr) {
#ifdef AW_FREE_HOOKS
        FreedBlockWatch *w = active();
        if (!w || !ptr) return;
        active() = nullptr;  // what the hook itself does is not watched
        const void *p = const_cast<const void *>(ptr);
        size_t n = __sanitizer_get_allocated_size(p);
        if (n >= w->secret_.size() && memmem(p, n, w->secret_.data(), w->secret_.size()))
            ++w->leaks_;
        if (w->freed_.size() < w->freed_.capacity()) w->freed_.push_back(p);
        active() = w;
#else
        (void)ptr;
#endif
    }

    std::vector<uint8_t> secret_;
    size_t leaks_ = 0;
    // Reserved up front: the hook must not allocate.
    std::vector<const void *> freed_ = [] {
        std::vector<const void *> v;
        v.reserve(4096);
        return v;
    }();
};

}  // namespace awtest

#endif

// The process-wide attestation key cache under several engines at once: one
// node's engine loading or making a key must not hold up another node's
// loop, which only asks whether a key is there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "attestation.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A key file that is a FIFO: its load blocks until the test writes to it,
// standing in for a key that takes long to come.
TEST(AttestationCache, AQuestionDoesNotWaitForAnotherKeyBeingMade) {
    aw::TempDir dir("aw-attest");
    const std::string slow = dir.file("slow.pem");
    ASSERT_EQ(mkfifo(slow.c_str(), 0600), 0);
    auto loading = std::async(std::launch::async, [&] { return hsmsim::attestation_key(slow); });
    // The loader is in the cache once the FIFO has a reader.
    int probe = -1;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         probe < 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
        probe = open(slow.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(probe, 0) << "the loader never opened the key file";

    auto asked = std::async(std::launch::async,
                            [&] { return hsmsim::attestation_key_tried(dir.file("other.pem")); });
    bool answered = asked.wait_for(20s) == std::future_status::ready;
    close(probe);  // ends the load: an empty file holds no key
    EXPECT_TRUE(answered) << "asking about one key waited for another being loaded";
    EXPECT_FALSE(asked.get());
    EXPECT_EQ(loading.get(), nullptr);
    EXPECT_TRUE(hsmsim::attestation_key_tried(slow)) << "a failed load is remembered";
}

// Two engines making the process's own key at once get one key.
TEST(AttestationCache, TwoMakersAtOnceShareOneKey) {
    const std::string own = "";
    auto a = std::async(std::launch::async, [&] { return hsmsim::attestation_public_der(own); });
    auto b = std::async(std::launch::async, [&] { return hsmsim::attestation_public_der(own); });
    auto da = a.get(), db = b.get();
    EXPECT_FALSE(da.empty());
    EXPECT_EQ(da, db);
    EXPECT_EQ(hsmsim::attestation_public_der(own), da);
}

}  // namespace

// The performance tool's TLS-offload tests against the plain operations
// they are held to, in the same run through the SDK's client build, the
// real kst_client_daemon (a child process) and one simulated node, each
// with 8 non-blocking workers of the tool's own harness:
//   G record encryption (AES-128, 1024 bytes)  against  D AES-128-CBC of
//     1024 bytes; target G/D >= 0.8,
//   F RSA server full handshake (2048-bit)     against  W RSA-2048 private
//     decryption (CRT); target F/W >= 0.8,
// and each beside the floor of its work, measured in the same run: a raw
// TLS 1.2 echo on loopback of the same sizes, 8 connections (G, D), and the
// host's own RSA-2048 decryptions on 8 threads (F, W). The cases alternate
// forward and reverse for several repeats; the median rates and the
// median of each repeat's ratio are printed.
//
// Run: taskset -c 7 build-rel/bench/perftool/bench_perftool_tls_road
//      [--repeats=N] [--seconds=S] [--only=LETTERS]
//      (from a Release build with tests; --only=G runs the G case alone, f
//      the floors)
// taskset pins this program, its node and the daemon to one CPU: the
// ratios are then steady on a loaded machine.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness_run.h"
#include "road_floor.h"
#include "road_rig.h"
#include "run_setup.h"
#include "tests_tls.h"

using namespace perftool;

namespace {

constexpr uint32_t kWorkers = 8;
constexpr size_t kData = 1024, kHeader = 56, kRequestPart = 64;

struct Case {
    std::string name;
    std::function<double(double seconds)> rate;  // operations per second
    std::vector<double> rates;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A test type of the tool for `seconds`: keys made, the workers' run, the
// keys deleted, as a run from the menu does.
std::function<double(double)> tool_case(uint32_t type, RunParams p) {
    return [type, p](double seconds) {
        RunParams q = p;
        run_shared().global_shutdown.store(0);
        double rate = 0;
        if (set_up_keys(type, &q) && (type != 15 || allocate_ssl_contexts(kWorkers) == 0)) {
            const auto ms = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
            const benchrun::Result r = benchrun::harness(type, kWorkers, true, q, ms);
            rate = static_cast<double>(r.requests) / r.wall;
        }
        clean_up_run(type);
        return rate;
    };
}

// `op` on each of kWorkers threads for `seconds`; false from op stops its
// thread and the case gives 0.
double threads_rate(double seconds, const std::function<std::function<bool()>()> &make_op) {
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> pool;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kWorkers; ++i)
        pool.emplace_back([&] {
            std::function<bool()> op = make_op();
            uint64_t done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!op()) {
                    failed = true;
                    break;
                }
                ++done;
            }
            total += done;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : pool) t.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return failed ? 0 : static_cast<double>(total.load()) / wall;
}

// The raw TLS 1.2 echo: a request of the data, header and request part;
// an answer of the data and header.
std::function<double(double)> echo_case(road::TlsEcho *echo) {
    return [echo](double seconds) {
        return threads_rate(seconds, [echo]() -> std::function<bool()> {
            auto c = std::shared_ptr<road::TlsEcho::Client>(echo->connect());
            auto request = std::make_shared<std::vector<uint8_t>>();
            auto answer = std::make_shared<std::vector<uint8_t>>();
            road::make_exchange(kData + kHeader + kRequestPart, kData + kHeader, request.get(),
                                answer.get());
            return [c, request, answer] {
                return c && road::TlsEcho::exchange(*c, *request, *answer);
            };
        });
    };
}

// The host's RSA-2048 PKCS #1 v1.5 decryption, the work a node does for
// each F and W.
std::function<double(double)> host_rsa_case(EVP_PKEY *key) {
    return [key](double seconds) {
        return threads_rate(seconds, [key]() -> std::function<bool()> {
            auto cipher = std::make_shared<std::vector<uint8_t>>(256);
            const uint8_t secret[48] = {3, 3};
            size_t n = cipher->size();
            EVP_PKEY_CTX *e = EVP_PKEY_CTX_new(key, nullptr);
            const bool ok = e && EVP_PKEY_encrypt_init(e) == 1 &&
                            EVP_PKEY_encrypt(e, cipher->data(), &n, secret, sizeof secret) == 1;
            EVP_PKEY_CTX_free(e);
            return [key, cipher, ok] {
                uint8_t plain[256];
                size_t len = sizeof plain;
                EVP_PKEY_CTX *d = EVP_PKEY_CTX_new(key, nullptr);
                const bool done =
                    ok && d && EVP_PKEY_decrypt_init(d) == 1 &&
                    EVP_PKEY_decrypt(d, plain, &len, cipher->data(), cipher->size()) == 1;
                EVP_PKEY_CTX_free(d);
                return done;
            };
        });
    };
}

// The median of the repeats' ratios: each repeat runs the two cases close
// together, so a load that drifts over the run moves both.
void print_ratio(const char *what, const Case &a, const Case &b, double target) {
    std::vector<double> ratios;
    for (size_t r = 0; r < a.rates.size() && r < b.rates.size(); ++r)
        if (a.rates[r] > 0 && b.rates[r] > 0) ratios.push_back(a.rates[r] / b.rates[r]);
    if (ratios.size() < a.rates.size() || ratios.empty()) {
        std::printf("%-40s (no figure: a case failed)\n", what);
        return;
    }
    const double ratio = median(ratios);
    std::printf("%-40s %9.0f /s against %9.0f /s  %6.3fx (repeats %.3f-%.3f)", what,
                median(a.rates), median(b.rates), ratio,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    if (target > 0) std::printf("  target >= %.2fx %s", target, ratio >= target ? "met" : "MISSED");
    std::printf("\n");
}

double arg_value(const char *arg, const char *name, double dflt) {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 ? std::atof(arg + n) : dflt;
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 3;
    double seconds = 1.0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        repeats = static_cast<int>(arg_value(argv[i], "--repeats=", repeats));
        seconds = arg_value(argv[i], "--seconds=", seconds);
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    }
    roadtest::RoadRig rig;
    const std::string err = rig.start({});
    if (!err.empty()) {
        std::fprintf(stderr, "the road did not start: %s\n", err.c_str());
        return 1;
    }
    std::FILE *sink = std::fopen("/dev/null", "w");
    set_streams(sink, nullptr);
    settings().main_session_handle = rig.session();
    road::TlsEcho echo;
    EVP_PKEY *host_key = EVP_RSA_gen(2048);
    if (!echo.start(rig.pki()) || !host_key) {
        std::fprintf(stderr, "the floors did not start\n");
        return 1;
    }

    RunParams aes, record, rsa;
    aes.packet_size = record.packet_size = kData;
    aes.key_size = 128;
    record.record_cipher = 5;
    rsa.modulus_size = 2048;
    rsa.static_key = 1;
    Case cases[] = {
        {"D AES-128-CBC 1024 B", tool_case(0, aes), {}},
        {"G record encryption AES-128 1024 B", tool_case(15, record), {}},
        {"W RSA-2048 private decryption", tool_case(19, rsa), {}},
        {"F RSA-2048 server full handshake", tool_case(14, rsa), {}},
        {"floor: raw TLS 1.2 echo 1024 B", echo_case(&echo), {}},
        {"floor: host RSA-2048 decryption", host_rsa_case(host_key), {}},
    };
    const size_t n = std::size(cases);
    std::printf(
        "bench_perftool_tls_road: one node, %u non-blocking workers, %d repeats of %.2f s\n",
        kWorkers, repeats, seconds);
    for (int r = 0; r < repeats; ++r)
        for (size_t k = 0; k < n; ++k) {
            Case &c = cases[r % 2 ? n - 1 - k : k];
            if (only.empty() || only.find(c.name[0]) != std::string::npos)
                c.rates.push_back(c.rate(seconds));
        }
    for (const Case &c : cases) std::printf("%-40s %9.0f /s\n", c.name.c_str(), median(c.rates));
    std::printf("\n");
    print_ratio("G against D", cases[1], cases[0], 0.8);
    print_ratio("F against W", cases[3], cases[2], 0.8);
    print_ratio("D against its floor (TLS echo)", cases[0], cases[4], 0);
    print_ratio("G against its floor (TLS echo)", cases[1], cases[4], 0);
    print_ratio("W against its floor (host RSA)", cases[2], cases[5], 0);
    print_ratio("F against its floor (host RSA)", cases[3], cases[5], 0);
    EVP_PKEY_free(host_key);
    return rig.stop() == 0 ? 0 : 1;
}

// The tool's figures against the nodes' own counts in the same run: each
// rate line against the answers the nodes sent in that second, the lines'
// spacing against wall time, and a latency run's statistics against the
// gaps between the requests one node received, with and without delayed
// answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include "program_rig.h"
#include "tag_tap.h"

using namespace perftest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kCrypto = 'W';
constexpr uint16_t kAesEncrypt = 0x060E;

// Within `tolerance` (a fraction) of `want`.
bool near(double got, double want, double tolerance) {
    return std::fabs(got - want) <= tolerance * want;
}

// Reads the program's lines until the menu comes back after at least one
// line matched `rate`, its output ends or the whole read passes one
// deadline; `on_line` sees each match with the time it arrived. The text
// read, for failure messages.
std::string read_rate_lines(aw::ChildProcess &p, const std::regex &rate,
                            const std::function<void(const std::smatch &)> &on_line) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    std::string text;
    bool matched = false;
    // The tool never prints this many empty lines in a row: past them the
    // output has ended.
    int empty_in_a_row = 0;
    while (Clock::now() < deadline && empty_in_a_row < 50) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::string l = p.line(std::max(left, std::chrono::milliseconds(1)));
        empty_in_a_row = l.empty() ? empty_in_a_row + 1 : 0;
        if (l.find("eXit---") != std::string::npos && matched) break;
        text += l + "\n";
        std::smatch m;
        if (std::regex_search(l, m, rate)) {
            matched = true;
            on_line(m);
        }
    }
    return text;
}

class FiguresSuite : public testing::Test {
  protected:
    static ProgramRig *rig_;
    static std::string error_;
    static size_t nodes_;
    static void start(size_t nodes, const std::function<void(aw::DaemonConfOptions &)> &daemon = {},
                      const std::function<uint16_t(uint16_t)> &app_port = {}) {
        nodes_ = nodes;
        rig_ = new ProgramRig;
        error_ = rig_->start(
            nodes, [](hsmsim::NodeConfig &c) { c.fips_state = 0; }, daemon, app_port);
    }
    static void TearDownTestSuite() {
        if (error_.empty()) EXPECT_EQ(rig_->stop(), 0);
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(error_, "") << "the suite's cluster did not start"; }

    // Answers of the crypto engine's class sent by every node so far.
    static uint64_t crypto_answers() {
        uint64_t n = 0;
        for (uint32_t node = 0; node < nodes_; ++node)
            for (const auto &[key, count] : rig_->sim().log().counts(node))
                if (key.first == kCrypto) n += count.answers;
        return n;
    }
};
ProgramRig *FiguresSuite::rig_ = nullptr;
std::string FiguresSuite::error_;
size_t FiguresSuite::nodes_ = 0;

class PerftoolFiguresRate : public FiguresSuite {
  protected:
    static void SetUpTestSuite() { start(3); }

    struct Line {
        uint64_t value;
        uint64_t answers;  // the nodes' count when the line arrived
        Clock::time_point at;
    };

    // Runs `menu_answers` for 5 s with 8 workers; the rate lines as they came.
    std::vector<Line> rate_lines(bool non_blocking, const std::string &menu_answers) {
        auto p = rig_->program();
        p->say(std::string("N\n") + (non_blocking ? "N" : "B") + "\n8\n5\n" + menu_answers + "X\n");
        p->close_input();
        std::vector<Line> lines;
        const std::string text = read_rate_lines(
            *p, std::regex("OPERATIONS/second\t\t ([0-9]+)/1"), [&](const std::smatch &m) {
                const Clock::time_point at = Clock::now();
                lines.push_back({std::stoull(m[1].str()), crypto_answers(), at});
            });
        EXPECT_EQ(p->wait(nullptr, std::chrono::milliseconds(60000)), 0) << text;
        EXPECT_GE(lines.size(), 4u) << text;
        return lines;
    }

    // Each line from the second on, and their sum, against the answers
    // the nodes sent between the lines' arrivals: within 10%, and for a
    // non-blocking run also within the requests that may be answered but
    // not yet collected at either end (8 workers × 30 slots).
    void check(const std::vector<Line> &lines, bool non_blocking, const char *what) {
        const double backlog = non_blocking ? 8.0 * 30 : 0;
        auto agree = [&](double got, double want) {
            return std::fabs(got - want) <= 0.10 * want + backlog;
        };
        uint64_t sum = 0, answered = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            const uint64_t interval = lines[i].answers - lines[i - 1].answers;
            EXPECT_TRUE(agree(static_cast<double>(lines[i].value), static_cast<double>(interval)))
                << what << " line " << i + 1 << ": " << lines[i].value << " against " << interval;
            sum += lines[i].value;
            answered += interval;
        }
        EXPECT_GT(sum, 0u) << what;
        EXPECT_TRUE(agree(static_cast<double>(sum), static_cast<double>(answered)))
            << what << ": " << sum << " against " << answered;
        const double seconds =
            std::chrono::duration<double>(lines.back().at - lines.front().at).count();
        EXPECT_TRUE(near(seconds, static_cast<double>(lines.size() - 1), 0.10))
            << what << ": " << seconds;
    }
};

TEST_F(PerftoolFiguresRate, AesCbcBlockingThenNonBlocking) {
    for (bool nb : {false, true})
        check(rate_lines(nb, "D\nn\n128\n1\n1024\n"), nb, nb ? "AES non-blocking" : "AES blocking");
}

TEST_F(PerftoolFiguresRate, EcdsaP256SignBlockingThenNonBlocking) {
    for (bool nb : {false, true})
        check(rate_lines(nb, "N\nn\n1\n"), nb, nb ? "ECDSA non-blocking" : "ECDSA blocking");
}

// One node of three answers every AES-CBC encryption with a status that
// is not fatal: the bracketed rejections follow that node's answers, the
// successes the other nodes'.
class RejectionFigures : public FiguresSuite {
  protected:
    void run_with_refusing_node(uint32_t status) {
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{kCrypto, kAesEncrypt};
        f.hsm_status = status;
        f.times = -1;
        rig_->sim().node(2).faults().add(f);
        auto p = rig_->program(
            {"--enable_rejection_stats", "-s", roadtest::kUser, "-p", roadtest::kPassword});
        // A token key, on every node: the requests spread over the three.
        p->say("N\nB\n8\n5\nD\ny\n128\n1\n1024\nX\n");
        p->close_input();
        struct Line {
            uint64_t ok, rejected, others, refusing;
        };
        std::vector<Line> lines;
        const std::string text = read_rate_lines(
            *p, std::regex("OPERATIONS\\[REJECTIONS\\]/second\t\t ([0-9]+)\\[([0-9]+)\\]/1"),
            [&](const std::smatch &m) {
                uint64_t others = 0;
                for (uint32_t n : {0u, 1u})
                    others += rig_->sim().log().count(n, kCrypto, kAesEncrypt).answers;
                const uint64_t refusing = rig_->sim().log().count(2, kCrypto, kAesEncrypt).answers;
                lines.push_back(
                    {std::stoull(m[1].str()), std::stoull(m[2].str()), others, refusing});
            });
        EXPECT_EQ(p->wait(nullptr, std::chrono::milliseconds(60000)), 0) << text;
        rig_->sim().node(2).faults().clear();
        ASSERT_GE(lines.size(), 4u) << text;
        uint64_t rejected = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            const uint64_t refused = lines[i].refusing - lines[i - 1].refusing;
            const uint64_t served = lines[i].others - lines[i - 1].others;
            EXPECT_TRUE(
                near(static_cast<double>(lines[i].rejected), static_cast<double>(refused), 0.10))
                << "line " << i + 1 << ": " << lines[i].rejected << " against " << refused;
            EXPECT_TRUE(near(static_cast<double>(lines[i].ok), static_cast<double>(served), 0.10))
                << "line " << i + 1 << ": " << lines[i].ok << " against " << served;
            rejected += lines[i].rejected;
        }
        EXPECT_GT(rejected, 0u) << text;
    }
};

class PerftoolFiguresLogFull : public RejectionFigures {
  protected:
    static void SetUpTestSuite() { start(3); }
};

TEST_F(PerftoolFiguresLogFull, RejectionsFollowTheRefusingNode) {
    run_with_refusing_node(261);
}

// Busy answers reach the tool when the daemon does not retry them.
class PerftoolFiguresBusy : public RejectionFigures {
  protected:
    static void SetUpTestSuite() {
        start(3, [](aw::DaemonConfOptions &d) {
            d.client_extra.push_back({"command_retry_attempt_count", "0"});
        });
    }
};

TEST_F(PerftoolFiguresBusy, RejectionsFollowTheBusyNode) {
    run_with_refusing_node(187);
}

// A stopped non-blocking run collects what it has in flight before its
// workers release their connections: a relay between the program and the
// daemon sees every request answered and none left waiting on a closed
// connection.
class PerftoolFiguresDrain : public FiguresSuite {
  protected:
    static soak::TagTap *tap_;
    static void SetUpTestSuite() {
        tap_ = new soak::TagTap;
        start(1, {}, [](uint16_t daemon_port) -> uint16_t {
            std::string err;
            return tap_->start(daemon_port, &err) ? tap_->port() : 0;
        });
    }
    static void TearDownTestSuite() {
        FiguresSuite::TearDownTestSuite();
        delete tap_;
        tap_ = nullptr;
    }
};
soak::TagTap *PerftoolFiguresDrain::tap_ = nullptr;

TEST_F(PerftoolFiguresDrain, StoppedRunLeavesNothingOutstanding) {
    std::string out;
    ASSERT_EQ(rig_->run("N\nN\n8\n2\nD\nn\n128\n1\n1024\nX\n", &out), 0) << out;
    const soak::TapCounts c = tap_->counts();
    EXPECT_GT(c.requests, 100u);
    EXPECT_EQ(c.outstanding, 0u) << tap_->overdue(std::chrono::milliseconds(0));
    EXPECT_EQ(c.closed_waiting, 0u);
    EXPECT_EQ(c.duplicated + c.mismatched + c.reused, 0u) << tap_->notes();
    EXPECT_EQ(c.answers, c.requests);
}

class PerftoolFiguresLatency : public FiguresSuite {
  protected:
    static void SetUpTestSuite() { start(1); }

    struct Stats {
        double min = 0, max = 0, avg = 0;  // microseconds
        double mean_gap = 0;               // between the node's receipts of the opcode
        double node_time = 0;              // the node's mean time from receipt to answer
    };

    // A latency run of 200 AES-CBC encryptions of 1024 bytes.
    Stats latency_run() {
        rig_->sim().log().clear();
        std::string out;
        EXPECT_EQ(rig_->run("Y\n200\nD\nn\n128\n1\n1024\n1\nX\n", &out), 0) << out;
        Stats s;
        std::smatch m;
        if (!std::regex_search(out, m,
                               std::regex("MIN: ([0-9]+)us, MAX ([0-9]+)us, AVG = ([0-9.]+)us"))) {
            ADD_FAILURE() << out;
            return s;
        }
        s.min = std::stod(m[1].str());
        s.max = std::stod(m[2].str());
        s.avg = std::stod(m[3].str());
        std::vector<Clock::time_point> received, sent;
        for (const auto &o : rig_->sim().log().select(hsmsim::ObsKind::Received, kCrypto))
            if (o.header.opcode == kAesEncrypt) received.push_back(o.at);
        for (const auto &o : rig_->sim().log().select(hsmsim::ObsKind::Sent, kCrypto))
            if (o.header.opcode == kAesEncrypt) sent.push_back(o.at);
        EXPECT_EQ(received.size(), 200u);
        EXPECT_EQ(sent.size(), received.size());
        // One worker: the node answers each request before the next comes.
        for (size_t i = 0; i < std::min(sent.size(), received.size()); ++i)
            s.node_time +=
                std::chrono::duration<double, std::micro>(sent[i] - received[i]).count() /
                static_cast<double>(received.size());
        if (received.size() > 1)
            s.mean_gap =
                std::chrono::duration<double, std::micro>(received.back() - received.front())
                    .count() /
                static_cast<double>(received.size() - 1);
        return s;
    }
    static void delay_next(std::vector<int> ms) {
        for (int d : ms) {
            hsmsim::AnswerFault f;
            f.command = hsmsim::CommandKey{kCrypto, kAesEncrypt};
            f.delay = std::chrono::milliseconds(d);
            rig_->sim().node(0).faults().add(f);
        }
    }
};

TEST_F(PerftoolFiguresLatency, AverageIsTheGapBetweenRequests) {
    Stats plain = latency_run();
    EXPECT_TRUE(near(plain.avg, plain.mean_gap, 0.10))
        << plain.avg << " against " << plain.mean_gap;

    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{kCrypto, kAesEncrypt};
    f.delay = std::chrono::milliseconds(20);
    f.times = -1;
    rig_->sim().node(0).faults().add(f);
    Stats slow = latency_run();
    rig_->sim().node(0).faults().clear();
    EXPECT_GE(slow.min, 20000.0);

    std::vector<int> alternating;
    for (int i = 0; i < 100; ++i) alternating.insert(alternating.end(), {5, 25});
    delay_next(alternating);
    Stats mixed = latency_run();
    rig_->sim().node(0).faults().clear();
    EXPECT_GE(mixed.min, 5000.0);
    EXPECT_GE(mixed.max, 25000.0);
    // Each sample spans its request's stay on the node, which the delays
    // (15 ms on average, counted from the receipt) make at least that
    // long: the average is no less. How much more the rest of the road
    // takes after a longer wait is the machine's scheduling, which nothing
    // bounds; the average against the gaps between requests bounds it
    // from above.
    EXPECT_GE(mixed.node_time, 15000.0);
    EXPECT_GE(mixed.avg, mixed.node_time) << mixed.avg << " against " << mixed.node_time;
    EXPECT_GE(plain.avg, plain.node_time) << plain.avg << " against " << plain.node_time;
    EXPECT_TRUE(near(mixed.avg, mixed.mean_gap, 0.10))
        << mixed.avg << " against " << mixed.mean_gap;
}

// One node answers every AES-CBC encryption a fixed delay after it came.
// The tool keeps one request in flight per blocking worker and 30 per
// non-blocking one, so once the road has brought the node the first wave
// of them (every worker's first requests) within the delay, the node holds
// exactly that many: the first answer leaves only after the last of the
// wave came. On a loaded machine the road (every worker's connection set
// up at once, 1500 records sealed by a daemon under a sanitizer) may take
// longer than 1 s for that wave, and the first answers then leave before
// the last requests come; the run is then repeated with a longer delay,
// which changes nothing the tool does. At no moment may the node hold
// more, whatever the delay. The rate is what is in flight over the delay
// plus the road's own time back and forth, which under a sanitizer is of
// the delay's order: only its bound is checked.
class PerftoolFiguresLimits : public FiguresSuite {
  protected:
    static void SetUpTestSuite() { start(1); }

    struct Flight {
        size_t high_water = 0;
        double first_wave = 0;  // s from the first to the `want`th receipt
        std::vector<uint64_t> rates;
        std::string text;
    };

    Flight run_delayed(bool non_blocking, int workers, size_t want,
                       std::chrono::milliseconds delay) {
        rig_->sim().log().clear();
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{kCrypto, kAesEncrypt};
        f.delay = delay;
        f.times = -1;
        rig_->sim().node(0).faults().add(f);
        Flight out;
        // The run outlasts a longer delay, so a slow road (a small, busy
        // machine under the sanitizers) still fills every slot before the
        // workers stop submitting.
        const long run_s = std::max<long>(5, static_cast<long>(delay.count() / 1000) + 4);
        std::string answers = std::string("N\n") + (non_blocking ? "N" : "B") + "\n" +
                              std::to_string(workers) + "\n" + std::to_string(run_s) +
                              "\nD\nn\n128\n1\n1024\nX\n";
        EXPECT_EQ(rig_->run(answers, &out.text), 0) << out.text;
        rig_->sim().node(0).faults().clear();
        const std::regex rate("OPERATIONS/second\t\t ([0-9]+)/1");
        for (std::sregex_iterator i(out.text.begin(), out.text.end(), rate), end; i != end; ++i)
            out.rates.push_back(std::stoull((*i)[1].str()));
        std::vector<std::pair<Clock::time_point, int>> steps;
        for (const auto &o : rig_->sim().log().select(hsmsim::ObsKind::Received, kCrypto))
            if (o.header.opcode == kAesEncrypt) steps.push_back({o.at, +1});
        for (const auto &o : rig_->sim().log().select(hsmsim::ObsKind::Sent, kCrypto))
            if (o.header.opcode == kAesEncrypt) steps.push_back({o.at, -1});
        // At one instant an answer leaves before a request is counted in.
        std::sort(steps.begin(), steps.end());
        long now = 0;
        std::vector<Clock::time_point> arrivals;
        for (const auto &s : steps) {
            out.high_water = std::max<size_t>(out.high_water, static_cast<size_t>(now += s.second));
            if (s.second > 0) arrivals.push_back(s.first);
        }
        EXPECT_GE(arrivals.size(), want) << out.text;
        out.first_wave =
            arrivals.size() < want
                ? 1e9
                : std::chrono::duration<double>(arrivals[want - 1] - arrivals[0]).count();
        return out;
    }

    void check(bool non_blocking, int workers, size_t in_flight) {
        bool held = false;
        std::string tries;
        for (int seconds : {1, 4, 16}) {
            const Flight f =
                run_delayed(non_blocking, workers, in_flight, std::chrono::seconds(seconds));
            SCOPED_TRACE(std::to_string(seconds) + " s delay");
            EXPECT_LE(f.high_water, in_flight) << f.text;
            // No slot completes twice within one delay (1 s or more), so
            // a line (one second, give or take the report loop's late
            // wake-up) counts every slot once at the most.
            for (uint64_t r : f.rates)
                EXPECT_LE(static_cast<double>(r), 1.10 * in_flight) << f.text;
            tries += std::to_string(seconds) + " s delay: " + std::to_string(f.first_wave) +
                     " s for the first wave, " + std::to_string(f.high_water) + " held; ";
            if (f.first_wave < seconds) {
                EXPECT_EQ(f.high_water, in_flight) << f.text;
                held = true;
                break;
            }
        }
        EXPECT_TRUE(held) << "the road never brought the node the first " << in_flight
                          << " requests within the delay: " << tries;
    }
};

TEST_F(PerftoolFiguresLimits, NodeHoldsOneRequestPerBlockingWorker) {
    check(false, 400, 400);
}

TEST_F(PerftoolFiguresLimits, NodeHoldsThirtyRequestsPerNonBlockingWorker) {
    check(true, 50, 1500);
}

}  // namespace

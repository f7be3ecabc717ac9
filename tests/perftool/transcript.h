// A pty transcript written from the tool's texts: each expect() adds what
// the tool prints, each type() what the user types (after the text before
// it has appeared) and its echo. The screen is compared after "\r\n"
// becomes "\n" and rates, latencies and handles are masked.
#ifndef PERFTOOL_TEST_TRANSCRIPT_H
#define PERFTOOL_TEST_TRANSCRIPT_H

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "pty_driver.h"

namespace perftest {

class Transcript {
  public:
    Transcript &expect(const std::string &text) {
        screen_ += text;
        return *this;
    }
    // Typed once the last 40 characters expected since the previous answer
    // are on the screen.
    Transcript &type(const std::string &answer) {
        size_t from = std::max(typed_at_, screen_.size() > 40 ? screen_.size() - 40 : 0);
        steps_.emplace_back(on_terminal(screen_.substr(from)), answer);
        screen_ += answer;  // the terminal's echo
        typed_at_ = screen_.size();
        return *this;
    }
    const std::string &screen() const { return screen_; }
    const std::vector<awtest::PtyStep> &steps() const { return steps_; }

    // What the terminal showed, as a transcript is written.
    static std::string normalized(std::string s) {
        s = std::regex_replace(s, std::regex("\r\n"), "\n");
        s = std::regex_replace(s, std::regex("(OPERATIONS[^\t]*\t\t )[0-9]+(\\[[0-9]+\\])?/1"),
                               "$1#/1");
        s = std::regex_replace(s, std::regex("Handle: [0-9]+"), "Handle: #");
        s = std::regex_replace(s, std::regex("MIN: [0-9]+us, MAX [0-9]+us, AVG = [0-9.]+us"),
                               "MIN: #us, MAX #us, AVG = #us");
        return s;
    }

  private:
    static std::string on_terminal(const std::string &text) {
        return std::regex_replace(text, std::regex("\n"), "\r\n");
    }
    std::string screen_;
    size_t typed_at_ = 0;
    std::vector<awtest::PtyStep> steps_;
};

}  // namespace perftest

#endif

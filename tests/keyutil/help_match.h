// Matching a help block written from its texts where the texts are given,
// with a gap of whole lines where only what a line names is: the gap must
// hold those words in order.
#ifndef TESTS_KEYUTIL_HELP_MATCH_H
#define TESTS_KEYUTIL_HELP_MATCH_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace keytest {

struct Piece {
    std::string text;                // written out: must stand here exactly
    std::vector<std::string> names;  // a gap (text empty): these, in order
};

inline Piece text(const std::string &t) {
    return {t, {}};
}
inline Piece gap(std::vector<std::string> names) {
    return {"", std::move(names)};
}

// The M-value lines of the key-creating commands' help blocks.
inline const char *const kMValueHelp =
    "\n       -m_value \n \t \t specifies the number of users to approve for MANAGE_KEY/USE_KEY "
    "service"
    "\n       -manage_key_mvalue \n \t \t specifies the number of users to approve for "
    "MANAGE_KEY service"
    "\n       -use_key_mvalue \n \t \t specifies the number of users to approve for USE_KEY "
    "service";

inline ::testing::AssertionResult matches(const std::string &out,
                                          const std::vector<Piece> &pieces) {
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece &p = pieces[i];
        if (!p.text.empty()) {
            if (out.compare(pos, p.text.size(), p.text) != 0)
                return ::testing::AssertionFailure()
                       << "piece " << i << " does not stand at " << pos << ": \"" << p.text
                       << "\"\nfound: \"" << out.substr(pos, p.text.size()) << "\"";
            pos += p.text.size();
            continue;
        }
        // A gap runs to the next written piece (the last one closes the
        // block), or to the end.
        size_t end = out.size();
        if (i + 2 == pieces.size())
            end = out.size() >= pieces[i + 1].text.size() ? out.size() - pieces[i + 1].text.size()
                                                          : std::string::npos;
        else if (i + 1 < pieces.size())
            end = out.find(pieces[i + 1].text, pos);
        if (end == std::string::npos || end < pos)
            return ::testing::AssertionFailure() << "gap " << i << " at " << pos;
        size_t at = pos;
        for (const std::string &n : p.names) {
            at = out.find(n, at);
            if (at == std::string::npos || at >= end)
                return ::testing::AssertionFailure() << "gap " << i << " lacks \"" << n << "\"";
            at += n.size();
        }
        pos = end;
    }
    if (pos != out.size())
        return ::testing::AssertionFailure() << "left over: \"" << out.substr(pos) << "\"";
    return ::testing::AssertionSuccess();
}

}  // namespace keytest

#endif

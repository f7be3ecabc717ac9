// Hand-written transcripts of the shell tests: reading one from the golden
// folder, and the substitution that turns the nodes' ports into markers.
#ifndef AW_MGMT_GOLDEN_TEXT_H
#define AW_MGMT_GOLDEN_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

namespace mgmttest {

inline std::string golden(const std::string &name) {
    std::ifstream in(std::string(AW_MGMT_GOLDEN) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void replace_all(std::string *text, const std::string &from, const std::string &to) {
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

}  // namespace mgmttest

#endif

// The OpenSSL error queue of the calling thread as one line of text
// (emptied as it is read). Header-only.
#ifndef HSMSIM_SSL_ERRORS_H
#define HSMSIM_SSL_ERRORS_H

#include <openssl/err.h>

#include <string>

namespace hsmsim {

inline std::string ssl_errors() {
    std::string out;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "no library error" : out;
}

}  // namespace hsmsim

#endif

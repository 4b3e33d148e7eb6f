/*
 * Parses the text as IPv4, then as IPv6, and prints it back from binary, so different spellings of
 * one address give the same identity.
 */
#include "webservice/client_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace melvane {

std::string ClientIdentity(const std::string& address) {
    in_addr v4{};
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::string();
    // The IPv4 address sits in the last four of the sixteen bytes.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace melvane

#pragma once
// Who a client is, as far as the service can tell: its address, with one IPv6 /64 (what one
// household or server usually gets) counted as one address. Used for the connection limit
// and for votes.
#include <string>

namespace melvane {

// The IPv4 address as text, or the first 64 bits of an IPv6 address ("2001:db8:1:2::/64");
// an IPv4-mapped IPv6 address counts as its IPv4 address. Empty for text that is no address.
std::string ClientIdentity(const std::string& address);

}  // namespace melvane

// Group server addresses: taking one apart, and deciding whether Tamsell may
// send a group's token to it. Plain http is accepted only where the token
// can't be read on its way: this computer and the home network.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tamsell::group {

// scheme://host[:port][/path][?query], the fragment dropped.
struct AddressParts {
  std::string scheme;  // in lower case
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // empty when the address names none
  std::string target;  // path and query as written; empty when there are none
};

// Fails ("the address ... can't be used: why") when there is no scheme or no
// host, a user name or password, a bad port or a broken IPv6 literal. The
// address is left out of the sentence when it holds a user name or password.
Result<AddressParts> splitAddress(std::string_view url);

// Whether a host is this computer or on a home network: loopback and private
// IPv4 addresses (127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, in any
// numeric form a resolver accepts), ::1, fc00::/7, fe80::/10, "localhost" and
// names under it,
// single-label names ("nas") and ".local" names, which resolve only there.
bool isHomeNetworkHost(std::string_view host);

// Whether a group server address may be used: http or https with a host and no
// user name; plain http only for a host on this computer or the home network.
// The refusal is a sentence saying why.
Status checkServerAddress(std::string_view url);

}  // namespace tamsell::group

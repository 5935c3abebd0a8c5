#include "group/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/http.h"

namespace tamsell::group {

namespace {

bool privateIPv4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16);
}

bool nameCharacters(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

Result<AddressParts> splitAddress(std::string_view url) {
  auto bad = [&](std::string_view why) { return failf("the address {} can't be used: {}", url, why); };
  AddressParts p;
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return bad("it has no scheme");
  p.scheme = lowerASCII(url.substr(0, scheme));
  std::string_view rest = url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return fail("the address can't be used: it holds a user name or password, which Tamsell doesn't send");
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("its IPv6 address has no closing bracket");
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad("something follows its IPv6 address");
      port = after.substr(1);
    }
    in6_addr a;
    if (inet_pton(AF_INET6, p.host.c_str(), &a) != 1) return bad("its IPv6 address isn't one");
  } else {
    auto colon = authority.find(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return bad("it names no host");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return bad("bad port");
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad("bad port");
    p.port = std::to_string(n);
  }
  p.target = std::string(target);
  return p;
}

bool isHomeNetworkHost(std::string_view hostIn) {
  std::string host = lowerASCII(hostIn);
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    const uint8_t* b = a6.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7, unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10, link-local
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return privateIPv4(uint32_t(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15]);
    return false;
  }
  if (host.empty() || !nameCharacters(host)) return false;
  // Every numeric form a resolver takes ("10.1", "0x7f000001", "167772161") is an address.
  in_addr a4;
  if (inet_aton(host.c_str(), &a4) == 1) return privateIPv4(ntohl(a4.s_addr));
  // "localhost" and every name under it are this computer (RFC 6761); libcurl
  // and the WebSocket client resolve them to loopback without asking DNS.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  bool letter = std::any_of(host.begin(), host.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!letter) return false;  // digits a resolver refused as an address: nothing to trust
  if (host.find('.') == std::string::npos) return true;
  return host.size() > 6 && host.ends_with(".local");
}

Status checkServerAddress(std::string_view url) {
  auto parts = splitAddress(url);
  if (!parts) return fail(parts.error());
  if (parts->scheme == "https") return ok();
  if (parts->scheme != "http") {
    return failf(
        "the address {} can't be used: Tamsell talks to a group's server only over https (or http on this computer "
        "or your home network)",
        url);
  }
  if (isHomeNetworkHost(parts->host)) return ok();
  return failf(
      "Tamsell only talks to a group's server over https, so that the group's token isn't sent in the clear; {} is "
      "only accepted for a server on this computer or your home network",
      url);
}

}  // namespace tamsell::group

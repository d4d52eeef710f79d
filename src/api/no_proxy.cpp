#include "api/no_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace telvor::api {

namespace {

enum class HostKind { Name, IPv4, IPv6 };

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::toLowerAscii(a) == base::toLowerAscii(b);
}

// A decimal port, digits only.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

HostKind kindOf(std::string_view host) {
  std::array<unsigned char, 16> buffer{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), buffer.data()) == 1) return HostKind::IPv4;
  if (::inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1) return HostKind::IPv6;
  return HostKind::Name;
}

struct Entry {
  std::string_view host;
  std::optional<int> port;
};

// "host:port" and "[v6]:port" name a port; "[v6]" is the address alone. A bare IPv6 address
// keeps its colons, and anything else stays whole, so that it matches nothing, as in libcurl.
Entry splitPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, std::nullopt};
    const std::string_view address = entry.substr(1, close - 1);
    if (kindOf(address) != HostKind::IPv6) return {entry, std::nullopt};
    const std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return {address, std::nullopt};
    if (rest.front() == ':') {
      if (auto port = parsePort(rest.substr(1))) return {address, port};
    }
    return {entry, std::nullopt};
  }
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
    return {entry, std::nullopt};
  if (auto port = parsePort(entry.substr(colon + 1))) return {entry.substr(0, colon), port};
  return {entry, std::nullopt};
}

// A name matches itself and its subdomains; one leading and one trailing dot of the entry, and
// a trailing dot of the name, do not count.
bool nameMatches(std::string_view name, std::string_view entry) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.size() == name.size()) return equalIgnoringCase(entry, name);
  if (entry.size() > name.size()) return false;
  return name[name.size() - entry.size() - 1] == '.' &&
         equalIgnoringCase(entry, name.substr(name.size() - entry.size()));
}

// An address, or a network given as "address/bits"; no bits (or 0, as libcurl reads it) means
// the whole address.
bool addressMatches(int family, std::string_view host, std::string_view entry) {
  const std::size_t width = family == AF_INET ? 32 : 128;
  std::size_t bits = width;
  std::string network(entry);
  if (const auto slash = network.find('/'); slash != std::string::npos) {
    const long given = std::atol(network.c_str() + slash + 1);
    if (given < 0 || static_cast<std::size_t>(given) > width) return false;
    if (given != 0) bits = static_cast<std::size_t>(given);
    network.resize(slash);
  }
  std::array<unsigned char, 16> address{};
  std::array<unsigned char, 16> check{};
  if (::inet_pton(family, std::string(host).c_str(), address.data()) != 1) return false;
  if (::inet_pton(family, network.c_str(), check.data()) != 1) return false;
  const std::size_t bytes = bits / 8;
  if (std::memcmp(address.data(), check.data(), bytes) != 0) return false;
  const std::size_t rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return ((address[bytes] ^ check[bytes]) & mask) == 0;
}

}  // namespace

std::optional<std::string> noProxyFromEnvironment() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

bool bypassesProxy(std::string_view list, std::string_view host, int port) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  const HostKind kind = kindOf(host);
  if (kind == HostKind::Name && host.ends_with('.')) host.remove_suffix(1);

  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && isBlank(list[at])) ++at;
    const std::size_t start = at;
    while (at < list.size() && !isBlank(list[at]) && list[at] != ',') ++at;
    const std::string_view token = list.substr(start, at - start);
    if (!token.empty()) {
      const Entry entry = splitPort(token);
      if (!entry.port || *entry.port == port) {
        const bool matched = kind == HostKind::Name   ? nameMatches(host, entry.host)
                             : kind == HostKind::IPv4 ? addressMatches(AF_INET, host, entry.host)
                                                      : addressMatches(AF_INET6, host, entry.host);
        if (matched) return true;
      }
    }
    while (at < list.size() && isBlank(list[at])) ++at;
    // As in libcurl, the list ends at the first entry that a comma does not follow.
    if (at >= list.size() || list[at] != ',') break;
    while (at < list.size() && list[at] == ',') ++at;
  }
  return false;
}

}  // namespace telvor::api

#pragma once
// Which requests go around the proxy. The no_proxy list is read as libcurl reads it ("*" alone
// for every host, names matching themselves and their subdomains, IP addresses with an optional
// CIDR suffix, entries separated by commas), and an entry of the form "host:port" (or
// "[v6]:port"), which libcurl never matches, stands for that host on that port only.

#include <optional>
#include <string>
#include <string_view>

namespace telvor::api {

// The list in force: no_proxy, else NO_PROXY. A variable that is set but empty still counts
// (and bypasses nothing); nothing when neither is set.
std::optional<std::string> noProxyFromEnvironment();

// Whether a request to `host` (an IPv6 address without its brackets) on `port` goes around the
// proxy by `list`.
bool bypassesProxy(std::string_view list, std::string_view host, int port);

}  // namespace telvor::api

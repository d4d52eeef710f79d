#include "api/no_proxy.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace telvor::api {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  int port;
  bool bypasses;
};

TEST(NoProxy, MatchesAsLibcurlAndHostPortEntriesByPort) {
  const NoProxyCase cases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"*,other.com", "example.com", 443, false},  // "*" counts only alone
      // Names: the name itself and its subdomains, in any letter case.
      {"example.com", "example.com", 443, true},
      {"example.com", "www.example.com", 80, true},
      {"example.com", "nonexample.com", 443, false},
      {"example.com", "example.com.org", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.b.example.com", 443, true},
      {"example.com.", "example.com", 443, true},
      {"example.com", "example.com.", 443, true},
      {"EXAMPLE.com", "www.Example.COM", 443, true},
      {"localhost", "127.0.0.1", 80, false},  // names are not resolved
      // Addresses and networks.
      {"127.0.0.1", "127.0.0.1", 8080, true},
      {"127.0.0.1", "127.0.0.2", 8080, false},
      {"127.0.0.0/8", "127.1.2.3", 80, true},
      {"10.0.0.0/8", "127.0.0.1", 80, false},
      {"192.168.0.0/33", "192.168.0.1", 80, false},
      {"::1", "::1", 443, true},
      {"fd00::/8", "fd12::1", 443, true},
      {"fe80::/10", "fe80::1", 443, true},
      {"fe80::/10", "fec0::1", 443, false},  // differs in the tenth bit
      // host:port entries: that host on that port only.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {".example.com:8443", "api.example.com", 8443, true},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 8081, false},
      {"127.0.0.0/8:8080", "127.9.9.9", 8080, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
      {"[::1]", "::1", 80, true},
      {"example.com:http", "example.com", 80, false},  // not a port: matches nothing
      {"example.com:99999", "example.com", 99999, false},
      // Lists: commas, with blanks around entries; a blank alone ends the list, as in libcurl.
      {"a.com, b.com", "b.com", 443, true},
      {"a.com,,b.com:443", "b.com", 443, true},
      {"  a.com  ,b.com", "a.com", 443, true},
      {"a.com b.com", "b.com", 443, false},
      {"example.com", "", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.list, c.host, c.port), c.bypasses)
        << "list \"" << c.list << "\", " << c.host << " port " << c.port;
  }
}

TEST(NoProxy, ReadsTheEnvironmentAsLibcurlDoes) {
  struct Case {
    std::optional<std::string> lower, upper, expected;
  };
  for (const auto& c :
       {Case{"a.com", "b.com", "a.com"}, Case{"", "b.com", ""},
        Case{std::nullopt, "b.com", "b.com"}, Case{std::nullopt, std::nullopt, std::nullopt}}) {
    telvor::testing::ScopedEnv env{{"no_proxy", c.lower}, {"NO_PROXY", c.upper}};
    EXPECT_EQ(noProxyFromEnvironment(), c.expected);
  }
}

}  // namespace
}  // namespace telvor::api

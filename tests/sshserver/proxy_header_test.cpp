// The PROXY protocol header: complete, malformed and partial headers of both versions, read
// split at every byte without ever asking for a byte beyond the header; and trusted ranges.

#include "sshserver/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string>

namespace telvor::sshserver {
namespace {

using Status = ProxyHeader::Status;

// Feeds the parser a table of headers and checks its verdict, the length it reports and the client
// address it names. The same rows run twice: once whole with an SSH banner behind them, once cut
// at every length. A result's byte count depends on its status: the header's full length when
// done, the number of further bytes wanted when more are needed. The address range tests at the
// end stand apart and use socket addresses built from text. The signature here needs its explicit
// length of 12, as it holds a zero byte that would otherwise end the string after four.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// Lays out signature, version and command, family, then the payload length in two bytes, high byte
// first. A payload of 2000 bytes gives 0x07 0xd0, and the fixed part is 16 bytes long.
std::string v2(unsigned char verCmd, unsigned char family, const std::string& payload) {
  std::string h = kSig;
  h += static_cast<char>(verCmd);
  h += static_cast<char>(family);
  h += static_cast<char>(payload.size() >> 8);
  h += static_cast<char>(payload.size() & 0xff);
  return h + payload;
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

const std::string kV2Tcp4 =
    v2(0x21, 0x11, bytes({203, 0, 113, 9, 10, 0, 0, 1, 0xd9, 0x03, 0x00, 0x16}));
// Two 16-byte addresses, source 2001:db8::1 and destination 2001:db8::2, then source port 443 and
// destination port 22: 36 bytes of payload.
const std::string kV2Tcp6 =
    v2(0x21, 0x21,
       bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0x20, 0x01,
              0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0xbb, 0x00, 0x16}));

// The tests read ip and port only for rows that end in Done, so refused rows leave them empty.
struct Case {
  const char* name;
  std::string header;
  Status status;
  std::optional<std::string> ip;  // Done: the client named, or none for the peer itself
  int port = 0;
};

// Several version 2 rows reuse the good IPv4 payload: substr(16) cuts off the fixed part, and v2
// puts a new one with other command or family bytes in front. The row with a TLV adds 4 bytes to
// the 12 of addresses, which must not change the client found.
std::vector<Case> cases() {
  return {
      {"v1 tcp4", "PROXY TCP4 198.51.100.7 10.0.0.1 40000 22\r\n", Status::Done, "198.51.100.7",
       40000},
      {"v1 tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 65535 22\r\n", Status::Done, "2001:db8::7",
       65535},
      {"v1 unknown", "PROXY UNKNOWN\r\n", Status::Done, std::nullopt},
      {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", Status::Done,
       std::nullopt},
      {"v1 family mismatch", "PROXY TCP4 2001:db8::7 10.0.0.1 1 22\r\n", Status::Invalid, {}},
      {"v1 bad port", "PROXY TCP4 1.2.3.4 10.0.0.1 65536 22\r\n", Status::Invalid, {}},
      {"v1 leading zero port", "PROXY TCP4 1.2.3.4 10.0.0.1 022 22\r\n", Status::Invalid, {}},
      {"v1 missing field", "PROXY TCP4 1.2.3.4 10.0.0.1 22\r\n", Status::Invalid, {}},
      {"v1 double space", "PROXY TCP4  1.2.3.4 10.0.0.1 1 22\r\n", Status::Invalid, {}},
      {"v1 bare line feed", "PROXY TCP4 1.2.3.4 10.0.0.1 1 22\n", Status::Invalid, {}},
      {"v1 udp", "PROXY UDP4 1.2.3.4 10.0.0.1 1 22\r\n", Status::Invalid, {}},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1') + "\r\n", Status::Invalid, {}},
      {"ssh banner instead", "SSH-2.0-OpenSSH_9.2p1\r\n", Status::Invalid, {}},
      {"http instead", "GET / HTTP/1.1\r\n\r\n", Status::Invalid, {}},
      {"v2 tcp4", kV2Tcp4, Status::Done, "203.0.113.9", 0xd903},
      {"v2 tcp6", kV2Tcp6, Status::Done, "2001:db8::1", 0x01bb},
      {"v2 tcp4 with a TLV", v2(0x21, 0x11, kV2Tcp4.substr(16) + bytes({0x04, 0, 1, 7})),
       Status::Done, "203.0.113.9", 0xd903},
      {"v2 local", v2(0x20, 0x00, ""), Status::Done, std::nullopt},
      {"v2 unspec", v2(0x21, 0x00, ""), Status::Done, std::nullopt},
      {"v2 version 1 byte", v2(0x11, 0x11, kV2Tcp4.substr(16)), Status::Invalid, {}},
      {"v2 unknown command", v2(0x22, 0x11, kV2Tcp4.substr(16)), Status::Invalid, {}},
      {"v2 unix family", v2(0x21, 0x31, std::string(216, 'x')), Status::Invalid, {}},
      {"v2 udp", v2(0x21, 0x12, kV2Tcp4.substr(16)), Status::Invalid, {}},
      {"v2 short addresses", v2(0x21, 0x11, bytes({1, 2, 3, 4})), Status::Invalid, {}},
      {"v2 huge length", v2(0x21, 0x11, std::string(2000, 'x')), Status::Invalid, {}},
  };
}

TEST(ProxyHeader, CompleteAndMalformedHeaders) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The SSH banner right behind the header is not part of it.
    const ProxyHeader h = parseProxyHeader(c.header + "SSH-2.0-client\r\n");
    ASSERT_EQ(h.status, c.status) << h.error;
    if (c.status != Status::Done) continue;
    // The banner must not be counted: "PROXY UNKNOWN" with its line end gives 15, however much
    // follows.
    EXPECT_EQ(h.bytes, c.header.size());
    // Has to stop the test on a mismatch, since the source is dereferenced below.
    ASSERT_EQ(h.source.has_value(), c.ip.has_value());
    if (c.ip) {
      EXPECT_EQ(h.source->ip, *c.ip);
      EXPECT_EQ(h.source->port, c.port);
    }
  }
}

// Bytes arriving one at a time, or split anywhere: a prefix of a good header asks for more,
// never for more than the header still holds; a bad header is refused as soon as it is bad.
TEST(ProxyHeader, SplitAtEveryByte) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    ProxyHeader h = parseProxyHeader("");
    // Reads as a careful reader does: exactly as many bytes as asked for.
    while (h.status == Status::NeedMore && at < c.header.size()) {
      // A request for zero bytes would keep this loop from ever advancing.
      ASSERT_GE(h.bytes, 1u);
      // Only good rows are held to this. A malformed one may lack its proper ending, so the parser
      // can rightly ask for more than the row has, and the min below caps the read.
      if (c.status == Status::Done) {
        ASSERT_LE(at + h.bytes, c.header.size()) << "at " << at;
      }
      at = std::min(c.header.size(), at + h.bytes);
      h = parseProxyHeader(c.header.substr(0, at));
    }
    // A bad row that still wants more once its bytes have run out fails here.
    EXPECT_EQ(h.status, c.status);
    for (std::size_t cut = 0; cut < c.header.size(); ++cut) {
      const ProxyHeader part = parseProxyHeader(c.header.substr(0, cut));
      if (c.status == Status::Done) {
        ASSERT_EQ(part.status, Status::NeedMore) << "cut " << cut;
        EXPECT_LE(cut + part.bytes, c.header.size()) << "cut " << cut;
      } else {
        // A cut may fall before the fault, so both NeedMore and Invalid are fine for a bad row.
        EXPECT_NE(part.status, Status::Done) << "cut " << cut;
      }
    }
  }
}

sockaddr_storage address(const char* text) {
  sockaddr_storage s{};
  if (std::string(text).find(':') == std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
  }
  return s;
}

TEST(Cidr, RangesAndSingleAddresses) {
  const struct {
    const char* range;
    const char* peer;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto cidr = Cidr::parse(c.range);
    ASSERT_TRUE(cidr) << c.range;
    EXPECT_EQ(cidr->contains(address(c.peer)), c.in) << c.range << " " << c.peer;
  }
  // Prefix lengths stop at 32 and 128, so 33 and 129 are one too many. A slash needs a number
  // after it, and host names are not resolved.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0/8", "::1/129", "host.example", "1.2.3.4/"}) {
    EXPECT_FALSE(Cidr::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace telvor::sshserver

/*
 * Turns the first bytes of a stream into a verdict on its PROXY header, and matches socket
 * addresses against address ranges. parseProxyHeader picks the version from the leading bytes and
 * hands over to parseV1 or parseV2, which rely on that check. Nothing is kept between calls, so a
 * caller that is told to read more passes everything again from the first byte. Cidr stores a
 * range in network byte order, as socket addresses are, so that contains can compare the two byte
 * by byte.
 */
#include "sshserver/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace telvor::sshserver {

namespace {

using Status = ProxyHeader::Status;

constexpr std::string_view kV1Prefix = "PROXY ";
// The explicit length is needed because the signature holds a NUL, at which the view would
// otherwise end after four bytes.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The longest version 1 line, and the shortest header of either version ("PROXY UNKNOWN\r\n").
constexpr std::size_t kV1MaxLength = 107;
constexpr std::size_t kMinLength = 15;
// Addresses and a few extensions; a longer version 2 header is refused rather than awaited.
constexpr std::size_t kV2MaxPayload = 1024;

ProxyHeader invalid(std::string why) {
  ProxyHeader h;
  h.status = Status::Invalid;
  h.error = std::move(why);
  return h;
}

// Asks for at least one byte, so that a caller never issues an empty read and makes no progress.
ProxyHeader needMore(std::size_t bytes) {
  ProxyHeader h;
  h.bytes = std::max<std::size_t>(bytes, 1);
  return h;
}

ProxyHeader done(std::size_t bytes, std::optional<ProxySource> source) {
  ProxyHeader h;
  h.status = Status::Done;
  h.bytes = bytes;
  h.source = std::move(source);
  return h;
}

// The IPv4 address an IPv4-mapped IPv6 address stands for, as the listener shows it.
std::string ipText(int family, const void* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(static_cast<const in6_addr*>(addr))) {
    // The IPv4 address is the last 4 of the 16 bytes.
    return ipText(AF_INET, static_cast<const unsigned char*>(addr) + 12);
  }
  ::inet_ntop(family, addr, text, sizeof text);
  return text;
}

std::optional<int> portNumber(std::string_view text) {
  // A leading zero is refused, so "080" fails while "0" alone passes.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

ProxyHeader parseV1(std::string_view bytes) {
  const auto lineEnd = bytes.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    if (bytes.find('\n') != std::string_view::npos)
      return invalid("line feed without carriage return");
    // With 107 bytes and no line end among them, the finished line would have at least 108.
    if (bytes.size() >= kV1MaxLength) return invalid("version 1 header too long");
    // The end of the line is not known yet: one byte at a time past the shortest header.
    return needMore(bytes.size() < kMinLength ? kMinLength - bytes.size() : 1);
  }
  if (lineEnd + 2 > kV1MaxLength) return invalid("version 1 header too long");
  // The caller has matched the whole prefix, which contains no line end, so lineEnd is at least 6
  // and the subtraction cannot wrap.
  const std::string_view line = bytes.substr(kV1Prefix.size(), lineEnd - kV1Prefix.size());
  std::vector<std::string_view> words;
  // Running while at equals the size keeps empty words: a doubled or trailing space adds one, and
  // the count below is then no longer five.
  for (std::size_t at = 0; at <= line.size();) {
    const auto space = line.find(' ', at);
    const auto end = space == std::string_view::npos ? line.size() : space;
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  const std::size_t length = lineEnd + 2;
  // Whatever follows UNKNOWN on the line is skipped unread, but still counted in the length.
  if (!words.empty() && words[0] == "UNKNOWN") return done(length, std::nullopt);
  if (words.size() != 5) return invalid("version 1 header needs protocol, addresses and ports");
  const int family = words[0] == "TCP4" ? AF_INET : words[0] == "TCP6" ? AF_INET6 : 0;
  if (family == 0) return invalid("unknown protocol in version 1 header");
  unsigned char src[16], dst[16];
  // inet_pton needs terminated strings, which views into the line are not.
  const std::string srcText(words[1]), dstText(words[2]);
  if (::inet_pton(family, srcText.c_str(), src) != 1 ||
      ::inet_pton(family, dstText.c_str(), dst) != 1)
    return invalid("bad address in version 1 header");
  const auto srcPort = portNumber(words[3]);
  // The destination's address and port must be well formed too, although only the source is
  // reported.
  if (!srcPort || !portNumber(words[4])) return invalid("bad port in version 1 header");
  return done(length, ProxySource{ipText(family, src), *srcPort});
}

ProxyHeader parseV2(std::string_view bytes) {
  if (bytes.size() < 16) return needMore(16 - bytes.size());
  // Plain char may be signed; without the cast a byte above 0x7f would extend its sign into the
  // lengths and ports built from it.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if ((byte(12) >> 4) != 2) return invalid("unsupported version");
  const int command = byte(12) & 0x0f;
  if (command > 1) return invalid("unknown command");
  // Big-endian count of the bytes after the 16 fixed ones: 0x00 0x0c means 12, for a header of 28
  // bytes in all.
  const std::size_t payload = (std::size_t{byte(14)} << 8) | byte(15);
  if (payload > kV2MaxPayload) return invalid("version 2 header too long");
  // The payload must be complete before any address is read; with 20 of 28 bytes received, 8 more
  // are asked for.
  if (bytes.size() < 16 + payload) return needMore(16 + payload - bytes.size());
  const std::size_t length = 16 + payload;
  if (command == 0) return done(length, std::nullopt);  // LOCAL: the proxy's own connection
  const auto port = [&](std::size_t at) { return (int{byte(at)} << 8) | byte(at + 1); };
  switch (byte(13)) {
    case 0x00:  // UNSPEC
      return done(length, std::nullopt);
    case 0x11:  // TCP over IPv4
      // Two 4-byte addresses and two 2-byte ports make 12. A longer payload is accepted, and the
      // surplus is covered by the length.
      if (payload < 12) return invalid("short IPv4 addresses");
      return done(length, ProxySource{ipText(AF_INET, bytes.data() + 16), port(16 + 8)});
    case 0x21:  // TCP over IPv6
      if (payload < 36) return invalid("short IPv6 addresses");
      // The source port comes after both 16-byte addresses, hence offset 32 in the payload.
      return done(length, ProxySource{ipText(AF_INET6, bytes.data() + 16), port(16 + 32)});
    default:
      return invalid("unsupported address family");
  }
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
  // 15 bytes fit within the shortest header of either version, so this first read cannot run into
  // the stream behind it.
  if (bytes.empty()) return needMore(kMinLength);
  // Cutting the input to the signature's length lets a partial signature match as well; the two
  // versions differ in their first byte, so even one byte decides.
  if (kV2Signature.starts_with(bytes.substr(0, kV2Signature.size())) ||
      bytes.starts_with(kV2Signature)) {
    if (bytes.size() < kV2Signature.size()) return needMore(16 - bytes.size());
    return parseV2(bytes);
  }
  if (kV1Prefix.starts_with(bytes.substr(0, kV1Prefix.size()))) {
    if (bytes.size() < kV1Prefix.size()) return needMore(kMinLength - bytes.size());
    return parseV1(bytes);
  }
  return invalid("no PROXY protocol header");
}

base::Result<Cidr> Cidr::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  Cidr c;
  if (::inet_pton(AF_INET, address.c_str(), c.bytes_) == 1) {
    c.family_ = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), c.bytes_) == 1) {
    c.family_ = AF_INET6;
  } else {
    return base::fail(base::errorf("not an IP address: {}", address));
  }
  const int bits = c.family_ == AF_INET ? 32 : 128;
  // Without a slash the range is the single address.
  c.prefix_ = bits;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // Comparing end refuses trailing text such as "8x", which from_chars would read as 8.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
        prefix > bits)
      return base::fail(base::errorf("bad prefix length: {}", digits));
    c.prefix_ = prefix;
  }
  return c;
}

bool Cidr::contains(const sockaddr_storage& addr) const {
  const unsigned char* bytes = nullptr;
  int family = addr.ss_family;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in&>(addr).sin_addr);
  } else if (family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    bytes = reinterpret_cast<const unsigned char*>(&a6);
    // An IPv4 client on an IPv6 socket appears as a mapped address; it is compared as IPv4 so that
    // IPv4 ranges match it.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      family = AF_INET;
      bytes += 12;
    }
  }
  if (bytes == nullptr || family != family_) return false;
  const int whole = prefix_ / 8;
  if (std::memcmp(bytes, bytes_, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = prefix_ % 8;
  // Needed for full prefixes as well: with /128, whole is 16 and the comparison below would read
  // past the array.
  if (rest == 0) return true;
  // For /20, whole is 2 and rest is 4, so the mask is 0xf0. Masking both sides lets a range be
  // written with host bits set.
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (bytes_[whole] & mask);
}

}  // namespace telvor::sshserver

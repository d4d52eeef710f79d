#pragma once
// The PROXY protocol header (versions 1 and 2) that a load balancer puts in front of a TCP
// stream to name the client it is relaying, and the address ranges whose header is believed.
//
// `parseProxyHeader` looks at the bytes received so far and says whether they hold a complete
// header, a malformed one, or the beginning of one; in the last case also how many more bytes
// surely belong to the header, so that a reader never takes bytes of the stream behind it.

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvor::sshserver {

struct ProxySource {
  std::string ip;
  int port = 0;
};

struct ProxyHeader {
  enum class Status { NeedMore, Done, Invalid };
  Status status = Status::NeedMore;
  // NeedMore: bytes that may still be read without passing the end of the header.
  // Done: the header's length.
  std::size_t bytes = 0;
  // Done: the client it names; none for a header that names nobody (a proxy's own health check,
  // "LOCAL" or "UNKNOWN"), where the connection's own peer stands.
  std::optional<ProxySource> source;
  std::string error;  // Invalid: why
};

ProxyHeader parseProxyHeader(std::string_view bytes);

// An address range, "10.0.0.0/8", "2001:db8::/32", or a single address.
class Cidr {
 public:
  static base::Result<Cidr> parse(std::string_view text);
  bool contains(const sockaddr_storage& addr) const;

 private:
  int family_ = 0;
  unsigned char bytes_[16] = {};
  int prefix_ = 0;
};

}  // namespace telvor::sshserver

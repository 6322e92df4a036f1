#pragma once
// Where servers listen and whom they accept. The defaults listen on every interface and accept
// any peer; a stage machine on a shared network narrows both through the environment:
//   VEK_NET_BIND_ADDRESS   numeric address servers bind to (default 0.0.0.0, every interface)
//   VEK_NET_ALLOWED_PEERS  comma-separated numeric addresses a server may talk to (default: any)
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace vek::net {

struct NetSettings {
  std::string bindAddress = "0.0.0.0";
  std::vector<std::string> allowedPeers;  // empty: every peer is allowed

  static NetSettings fromEnvironment();

  // True when `peer` (an IPv4 or IPv6 socket address) may be adopted or accepted.
  bool allows(const sockaddr* peer, socklen_t length) const;
};

// The numeric text of an address ("127.0.0.1", "::1"); IPv4-mapped IPv6 addresses are given as
// their IPv4 text so that one allowed-peer entry covers both forms.
std::string numericHost(const sockaddr* address, socklen_t length);

}  // namespace vek::net

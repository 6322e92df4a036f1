/*
 * Reads the server's bind address and its allowed peers from the environment, and decides whether
 * a socket address belongs to one of those peers. The decision compares text: numericHost turns
 * the address into its numeric form, and allows looks for exactly that string in the list.
 */
#include "net/net_settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace vek::net {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

NetSettings NetSettings::fromEnvironment() {
  NetSettings settings;
  if (const char* bind = std::getenv("VEK_NET_BIND_ADDRESS"); bind && *bind)
    settings.bindAddress = trimmed(bind);
  if (const char* peers = std::getenv("VEK_NET_ALLOWED_PEERS"); peers && *peers) {
    std::string list = peers;
    std::size_t start = 0;
    while (start <= list.size()) {
      const auto comma = list.find(',', start);
      const auto entry = trimmed(
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!entry.empty()) settings.allowedPeers.push_back(entry);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return settings;
}

std::string numericHost(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

bool NetSettings::allows(const sockaddr* peer, socklen_t length) const {
  if (allowedPeers.empty()) return true;
  const std::string host = numericHost(peer, length);
  // Another address family or too short a length gives no text, and is refused once a list is set.
  if (host.empty()) return false;
  for (const auto& allowed : allowedPeers)
    if (allowed == host) return true;
  return false;
}

}  // namespace vek::net

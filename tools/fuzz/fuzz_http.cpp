// Feeds arbitrary bytes to what the HTTP layer reads from outside: the URL check (whatever comes
// in, what may go on the wire has no raw byte a request line cannot carry) and the line reader
// of a real TCP connection on 127.0.0.1 (every line is shorter than the buffer, holds no line
// feed, and the reading ends once the peer has closed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/failure.h"
#include "net/http_download.h"
#include "net/socket_connection.h"

namespace {

void checkUrl(const uint8_t* data, size_t size) {
  const std::string url = "http://host/" + std::string(reinterpret_cast<const char*>(data), size);
  for (const std::string& candidate :
       {url, std::string(reinterpret_cast<const char*>(data), size)}) {
    const auto safe = vek::net::safeUrl(candidate);
    if (!safe) continue;
    for (char c : *safe)
      if (c <= 0x20 || c >= 0x7f) std::abort();
  }
  if (!vek::net::safeUrl(url)) std::abort();  // a plain host with any path is accepted
}

void readLines(const uint8_t* data, size_t size) {
  static vek::net::SocketConnection server(vek::net::NetSettings{"127.0.0.1", {}});
  server.setProtocol(vek::net::Protocol::Tcp);
  server.setClient(false);
  server.setPort(0);
  try {
    server.start();
  } catch (const vek::Failure&) {
  }
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(server.localPort()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const size_t sent = size > 32768 ? 32768 : size;  // within the socket buffers
  if (sent && ::send(peer, data, sent, MSG_NOSIGNAL) != ssize_t(sent)) std::abort();
  ::close(peer);
  char line[64];
  size_t taken = 0;
  for (int lines = 0;; ++lines) {
    const int n = server.readLine(line, sizeof line, 2000);
    if (n == vek::net::SocketConnection::kNoLine) break;
    if (n < 0 || size_t(n) >= sizeof line || std::memchr(line, '\n', size_t(n))) std::abort();
    taken += size_t(n);
    if (lines > int(sent) + 1) std::abort();  // each line consumes input
  }
  if (taken > sent) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkUrl(data, size);
  readLines(data, size);
  return 0;
}

/*
 * Opens one TCP or UDP endpoint and moves bytes through it. Each start routine builds its endpoint
 * in a local pointer, hands it to the connection once the steps before have passed, and leaves by
 * throwing the outcome text, so a failed step closes what it opened while unwinding. A TCP server
 * accepts on a worker thread, which publishes the descriptor through an atomic that senders and
 * readers load on each call. TCP reads share a read-ahead buffer that readLine fills and that must
 * be drained before the socket is touched, or bytes would come out of order.
 */
#include "net/socket_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/failure.h"
#include "platform/clock.h"

namespace vek::net {

namespace {

constexpr std::size_t kAcceptWorkerStack = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr unsigned kUnconnectedWaitMs = 5;
constexpr int kEmpty = -1;   // nothing waiting on a non-blocking socket
constexpr int kBroken = -2;  // the connection failed

// Resets the variable too, so a second call on it does nothing. The accept worker and the
// endpoint's destructor both close the listening socket through this.
void closeSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) freeaddrinfo(head);
  }
};

// IPv4 first: a server here binds 0.0.0.0 by default, and "localhost" resolving to ::1 first
// would send a client past it.
bool resolve(const std::string& host, int port, int socketType, AddressList& out) {
  const std::string service = std::to_string(port);
  for (int family : {AF_INET, AF_INET6}) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head) == 0 && out.head) return true;
    // After a failed getaddrinfo the pointer has no dependable value, and ~AddressList would free
    // whatever it held.
    out.head = nullptr;
  }
  return false;
}

bool resolveBindAddress(const std::string& address, int port, int socketType, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  return getaddrinfo(address.c_str(), service.c_str(), &hints, &out.head) == 0 && out.head;
}

int openSocket(int family, int type) {
  // SOCK_CLOEXEC keeps the descriptor out of programs this process executes, where it would hold
  // the port or connection open. Callers may add further flags to the type, as the TCP client does
  // with SOCK_NONBLOCK.
  return ::socket(family, type | SOCK_CLOEXEC, 0);
}

// Binds to the configured address; "::" also takes IPv4 peers.
bool bindTo(int fd, const addrinfo* address) {
  if (address->ai_family == AF_INET6) {
    // The system default for this option varies, so it is set explicitly, and before bind, since
    // it can't be changed on a bound socket.
    const int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  return ::bind(fd, address->ai_addr, address->ai_addrlen) == 0;
}

// Needs a non-blocking descriptor, otherwise connect itself would wait past the limit. POLLOUT
// reports that the attempt has ended, not that it succeeded; a refused connection also wakes the
// poll, and SO_ERROR tells the two apart.
bool connectWithin(int fd, const addrinfo* address, unsigned timeLimitMs) {
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd entry{fd, POLLOUT, 0};
  if (::poll(&entry, 1, int(timeLimitMs)) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int boundPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return 0;
}

}  // namespace

struct SocketConnection::TcpEndpoint {
  explicit TcpEndpoint(bool isServer) : server(isServer) {}
  // The order matters: wake the worker, join it, then close. Until the join the worker may be
  // polling or closing the listening socket and may still store an accepted one, which the
  // exchange after the join picks up.
  ~TcpEndpoint() {
    if (wake >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    }
    acceptWorker.join();
    int fd = socket.exchange(-1);
    closeSocket(fd);
    closeSocket(listening);
    closeSocket(wake);
  }
  char message[256] = "";
  // -1 until connected. A server's worker stores it while the owner may be reading it, hence the
  // atomic.
  std::atomic<int> socket{-1};
  // For a server this is kept from the time of binding, because the listening socket is gone after
  // the accept and could no longer be asked.
  int port = 0;
  bool server;
  int listening = -1;
  int wake = -1;  // eventfd that ends the accept worker's wait
  // Bytes received but not yet handed out: lines are cut from here, receive and peek see them
  // first, so reading a line never loses or repeats what follows it.
  std::vector<char> readAhead;
  Thread acceptWorker;
};

struct SocketConnection::UdpEndpoint {
  ~UdpEndpoint() { closeSocket(socket); }
  int socket = -1;
  socklen_t peerLength = 0;
  // Where send goes: the resolved host at first for a client, then whichever allowed sender was
  // heard last.
  sockaddr_storage peer{};
  bool server = false;
  bool nothingExchanged = true;
};

SocketConnection::SocketConnection(NetSettings settings) : settings_(std::move(settings)) {}

SocketConnection::~SocketConnection() {
  // Needed although the members clean up after themselves: settings_ is declared after tcp_ and so
  // is destroyed first, while a waiting accept worker still reads it. Stopping here joins the
  // worker before that.
  stop();
}

void SocketConnection::setHost(const std::string& host) {
  // The limit counts a port suffix as well, so a long name can lose part of its ":port".
  host_ = host.substr(0, kMaxHostLength);
}

// "name:port" and "[v6]:port" carry their port; a bare IPv6 address has several colons.
std::string SocketConnection::resolvedHost() const {
  // "[::1]:9000" gives "::1". A bracket that is never closed falls through to the colon rule
  // below.
  if (!host_.empty() && host_.front() == '[') {
    const auto close = host_.find(']');
    if (close != std::string::npos) return host_.substr(1, close - 1);
  }
  const auto colon = host_.find(':');
  if (colon != std::string::npos && host_.find(':', colon + 1) == std::string::npos)
    return host_.substr(0, colon);
  return host_;
}

// Returns the port written in the host, or port_ when there is none or it isn't a plain number up
// to 65535. "example.org:8080" gives 8080; "::1", "[::1]" and "host:" give port_.
int SocketConnection::resolvedPort() const {
  std::size_t colon = std::string::npos;
  if (!host_.empty() && host_.front() == '[') {
    const auto close = host_.find(']');
    if (close != std::string::npos && close + 1 < host_.size() && host_[close + 1] == ':')
      colon = close + 1;
  } else if (host_.find(':') == host_.rfind(':')) {
    // First and last colon agree when there is exactly one, or none, in which case both are npos
    // and port_ is used below.
    colon = host_.find(':');
  }
  if (colon == std::string::npos || colon + 1 >= host_.size()) return port_;
  int port = 0;
  for (std::size_t i = colon + 1; i < host_.size(); ++i) {
    if (host_[i] < '0' || host_[i] > '9') return port_;
    port = port * 10 + (host_[i] - '0');
    // Checked after each digit, so a long run of digits leaves before the multiplication can
    // overflow an int.
    if (port > 65535) return port_;
  }
  return port;
}

void SocketConnection::start(bool /*raisePriority*/) {
  stop();
  // Fixed for the life of this endpoint: a later setProtocol changes the next start, not how send
  // and receive treat what is open now.
  udpInUse_ = protocol_ == Protocol::Udp;
  if (udpInUse_) {
    if (client_) startUdpClient();
    startUdpServer();
  }
  if (client_) startTcpClient();
  startTcpServer();
}

void SocketConnection::startUdpServer() {
  AddressList bindAddress;
  if (!resolveBindAddress(settings_.bindAddress, port_, SOCK_DGRAM, bindAddress))
    fail("UDP: could not bind to the socket (as server)");
  auto udp = std::make_unique<UdpEndpoint>();
  udp->socket = openSocket(bindAddress.head->ai_family, SOCK_DGRAM);
  if (udp->socket < 0) fail("UDP: could not open the socket");
  if (!bindTo(udp->socket, bindAddress.head)) fail("UDP: could not bind to the socket (as server)");
  setNonBlocking(udp->socket);
  udp->server = true;
  udp_ = std::move(udp);
  fail("UDP: successfully created a server.");
}

void SocketConnection::startUdpClient() {
  AddressList peer;
  if (!resolve(resolvedHost(), resolvedPort(), SOCK_DGRAM, peer)) fail("UDP: Unknown host");
  auto udp = std::make_unique<UdpEndpoint>();
  udp->socket = openSocket(peer.head->ai_family, SOCK_DGRAM);
  if (udp->socket < 0) fail("UDP: could not create socket");
  std::memcpy(&udp->peer, peer.head->ai_addr, peer.head->ai_addrlen);
  udp->peerLength = peer.head->ai_addrlen;
  setNonBlocking(udp->socket);
  udp_ = std::move(udp);
  fail("UDP: successfully created a client.");
}

void SocketConnection::startTcpServer() {
  auto tcp = std::make_unique<TcpEndpoint>(true);
  AddressList bindAddress;
  if (!resolveBindAddress(settings_.bindAddress, port_, SOCK_STREAM, bindAddress))
    fail("Socket: Couldn't bind socket!");
  tcp->listening = openSocket(bindAddress.head->ai_family, SOCK_STREAM);
  if (tcp->listening < 0) fail("Socket: Couldn't create socket server!");
  // A server restarted right after a connection closed must not wait out TIME_WAIT.
  const int yes = 1;
  setsockopt(tcp->listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (!bindTo(tcp->listening, bindAddress.head)) fail("Socket: Couldn't bind socket!");
  if (::listen(tcp->listening, 1) != 0) fail("Socket: Couldn't start server listening!");
  // Asked from the socket rather than copied from port_, since binding to port 0 lets the system
  // choose.
  tcp->port = boundPort(tcp->listening);
  setNonBlocking(tcp->listening);
  tcp->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (tcp->wake < 0) fail("Error: creation of new thread failed");
  // The worker keeps this raw pointer. Moving the unique_ptr into tcp_ leaves the endpoint at its
  // address, and its destructor joins the worker before any member goes.
  TcpEndpoint* endpoint = tcp.get();
  const NetSettings* settings = &settings_;
  if (!tcp->acceptWorker.start(
          [endpoint, settings] {
            pollfd waits[2] = {{endpoint->listening, POLLIN, 0}, {endpoint->wake, POLLIN, 0}};
            for (;;) {
              if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
              if (waits[1].revents) return;
              if (!(waits[0].revents & POLLIN)) continue;
              sockaddr_storage peer{};
              socklen_t length = sizeof peer;
              const int fd = accept4(endpoint->listening, reinterpret_cast<sockaddr*>(&peer),
                                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
              if (fd < 0) continue;
              // A peer outside the allowed list is closed and the wait goes on, so it doesn't use
              // up the single connection this server takes.
              if (!settings->allows(reinterpret_cast<sockaddr*>(&peer), length)) {
                ::close(fd);
                continue;
              }
              // One client per start: with the listening socket closed, later attempts are refused
              // instead of queuing unanswered.
              closeSocket(endpoint->listening);
              // The release store pairs with the acquire loads in the owner's calls.
              endpoint->socket.store(fd, std::memory_order_release);
              return;
            }
          },
          kAcceptWorkerStack, "vek-accept"))
    fail("Error: creation of new thread failed");
  tcp_ = std::move(tcp);
  fail("TCP:: successfully started the server waiting for a connection...");
}

void SocketConnection::startTcpClient() {
  auto tcp = std::make_unique<TcpEndpoint>(false);
  const std::string host = resolvedHost();
  tcp->port = resolvedPort();
  AddressList addresses;
  if (!resolve(host, tcp->port, SOCK_STREAM, addresses)) {
    snprintf(tcp->message, sizeof tcp->message, "Socket: unknown host (%s)!", host.c_str());
    fail(tcp->message);
  }
  bool created = false;
  for (const addrinfo* address = addresses.head; address; address = address->ai_next) {
    int fd = openSocket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0) continue;
    created = true;
    // The limit applies to each address in turn, so a name with two unresponsive addresses can
    // take 20 seconds at the 10000 ms limit.
    if (connectWithin(fd, address, kConnectTimeLimitMs)) {
      tcp->socket.store(fd);
      tcp_ = std::move(tcp);
      fail("TCP:: successfully created a client.");
    }
    ::close(fd);
  }
  if (!created) fail("Socket: Couldn't create socket client!");
  fail("Socket: Couldn't connect to socket server!");
}

void SocketConnection::stop() {
  // Destroying the endpoint does the work, including the wait for the accept worker to end.
  tcp_.reset();
  udp_.reset();
}

bool SocketConnection::isConnected() const {
  if (udpInUse_) return udp_ != nullptr;
  return tcp_ && tcp_->socket.load(std::memory_order_acquire) >= 0;
}

int SocketConnection::localPort() const {
  if (udp_ && udp_->server) return boundPort(udp_->socket);
  if (tcp_ && tcp_->server) return tcp_->port;
  return 0;
}

void SocketConnection::send(const void* bytes, std::size_t length) {
  if (!udpInUse_) {
    const int fd = tcp_ ? tcp_->socket.load(std::memory_order_acquire) : -1;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it the write would raise
    // SIGPIPE, which by default ends the process.
    if (fd < 0 || ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
      fail("TCP (sending):: socket not started yet.");
    return;
  }
  if (!udp_) fail("UDP (sending):: first press 'go' to start the connection.");
  if (udp_->server && udp_->nothingExchanged)
    fail(
        "UDP (sending): as server, you must first receive something before you can send "
        "something.");
  if (::sendto(udp_->socket, bytes, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&udp_->peer),
               udp_->peerLength) < 0)
    fail("UDP: was not able to send");
  udp_->nothingExchanged = false;
}

std::size_t SocketConnection::sendSome(const void* bytes, std::size_t length) {
  const int fd = !udpInUse_ && tcp_ ? tcp_->socket.load(std::memory_order_acquire) : -1;
  if (fd < 0) fail("TCP (sending):: socket not started yet.");
  const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return std::size_t(sent);
  // A full send buffer or an interrupted call isn't a failure: the caller keeps its bytes and
  // tries again later.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  fail("TCP (sending):: socket not started yet.");
}

int SocketConnection::receive(void* buffer, std::size_t capacity) {
  if (!udpInUse_) {
    // An empty socket and a broken one both fail here, as callers have always seen it;
    // receiveAvailable tells them apart.
    const int count = tcp_ ? tcpReceive(buffer, capacity) : kBroken;
    if (count < 0) fail("TCP (receiving):: socket not started yet.");
    return count;
  }
  if (!udp_) fail("UDP (receiving): first press 'go' to start the connection.");
  // A client's socket gets its local port from the first sendto, so before that no datagram can
  // reach it.
  if (!udp_->server && udp_->nothingExchanged) return 0;
  if (capacity == 0) return 0;
  sockaddr_storage sender{};
  socklen_t senderLength = sizeof sender;
  // One byte is held back for the terminating zero written below; a longer datagram loses its end.
  const ssize_t count = ::recvfrom(udp_->socket, buffer, capacity - 1, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (count < 0) return 0;
  // A datagram from a peer outside the allowed list is dropped, never answered.
  if (!settings_.allows(reinterpret_cast<sockaddr*>(&sender), senderLength)) return 0;
  static_cast<char*>(buffer)[count] = 0;
  // Replies go to the latest allowed sender. This also lifts the server's ban on sending before
  // anything was received.
  udp_->peer = sender;
  udp_->peerLength = senderLength;
  udp_->nothingExchanged = false;
  return int(count);
}

int SocketConnection::receiveAvailable(void* buffer, std::size_t capacity) {
  if (udpInUse_ || !tcp_) return 0;
  const int count = tcpReceive(buffer, capacity);
  return count == kBroken ? 0 : count;
}

int SocketConnection::tcpReceive(void* buffer, std::size_t capacity) {
  const int fd = tcp_->socket.load(std::memory_order_acquire);
  if (fd < 0) return kEmpty;  // a server still waiting for its client
  auto& ahead = tcp_->readAhead;
  // Held bytes are returned alone, without topping up from the socket: with 3 held and room for 10
  // the result is 3, and the next call reads on.
  if (!ahead.empty()) {
    const std::size_t count = std::min(capacity, ahead.size());
    std::memcpy(buffer, ahead.data(), count);
    ahead.erase(ahead.begin(), ahead.begin() + std::ptrdiff_t(count));
    return int(count);
  }
  const ssize_t count = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
  if (count >= 0) return int(count);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kEmpty : kBroken;
}

int SocketConnection::peek(void* buffer, std::size_t capacity) {
  if (udpInUse_) fail("Warning: I can only peak in TCP messages!");
  const int fd = tcp_ ? tcp_->socket.load(std::memory_order_acquire) : -1;
  if (fd < 0) return -1;
  auto& ahead = tcp_->readAhead;
  const std::size_t held = std::min(capacity, ahead.size());
  if (held > 0) std::memcpy(buffer, ahead.data(), held);  // an empty vector's data() may be null
  if (held == capacity) return int(held);
  const ssize_t count =
      ::recv(fd, static_cast<char*>(buffer) + held, capacity - held, MSG_PEEK | MSG_DONTWAIT);
  // With bytes held, an empty or failing socket isn't reported yet; the held count is the answer.
  if (count < 0) return held ? int(held) : -1;
  return int(held + std::size_t(count));
}

// Waits for one chunk and appends it to the read-ahead. A limit of 0 returns TimedOut without
// reading.
SocketConnection::Fill SocketConnection::fillReadAhead(unsigned timeLimitMs) {
  const uint32_t started = monotonicMs();
  for (;;) {
    // Unsigned subtraction stays right when the millisecond counter wraps between the two
    // readings.
    const uint32_t elapsed = monotonicMs() - started;
    if (elapsed >= timeLimitMs) return Fill::TimedOut;
    const int fd = tcp_->socket.load(std::memory_order_acquire);
    if (fd < 0) {  // a server still waiting for its client
      sleepMs(std::min(kUnconnectedWaitMs, timeLimitMs - elapsed));
      continue;
    }
    pollfd entry{fd, POLLIN, 0};
    // Timeouts and interrupted polls both go back to the top, where the elapsed time decides.
    if (::poll(&entry, 1, int(timeLimitMs - elapsed)) <= 0) continue;
    char chunk[kReadChunk];
    const ssize_t count = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) {
      tcp_->readAhead.insert(tcp_->readAhead.end(), chunk, chunk + count);
      return Fill::Data;
    }
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return Fill::Closed;
  }
}

int SocketConnection::readLine(char* buffer, std::size_t capacity, unsigned timeLimitMs) {
  if (udpInUse_) fail("Warning: I can only read lines in TCP messages!");
  if (capacity == 0) return kNoLine;
  std::memset(buffer, 0, capacity);
  if (!tcp_) return 0;
  const std::size_t maxLine = capacity - 1;
  auto& ahead = tcp_->readAhead;
  // Copies `count` bytes out but removes `consumed`, which is one more when a line feed is dropped
  // with its line.
  auto take = [&](std::size_t count, std::size_t consumed) {
    std::memcpy(buffer, ahead.data(), count);
    buffer[count] = 0;
    ahead.erase(ahead.begin(), ahead.begin() + std::ptrdiff_t(consumed));
    return int(count);
  };
  const uint32_t started = monotonicMs();
  int truncated = kNoLine;  // the kept part of an over-long line while its rest is dropped
  for (;;) {
    const auto feed = std::find(ahead.begin(), ahead.end(), '\n');
    const std::size_t before = std::size_t(feed - ahead.begin());
    // Example with capacity 4, so maxLine 3, and "abcdef\nxy" waiting: the first turn keeps "abc"
    // and leaves "def\nxy", the second drops through the line feed and returns 3, and "xy" stays
    // for the next call.
    if (truncated != kNoLine) {
      if (feed != ahead.end()) {
        ahead.erase(ahead.begin(), feed + 1);
        return truncated;
      }
      ahead.clear();
    } else if (feed != ahead.end() && before <= maxLine) {
      return take(before, before + 1);
    } else if (before >= maxLine) {
      // Also taken when exactly maxLine bytes wait without a line feed. If the line feed comes
      // next, nothing is lost and the full line is returned.
      truncated = take(maxLine, maxLine);
      continue;
    }
    const uint32_t elapsed = monotonicMs() - started;
    const Fill fill = fillReadAhead(elapsed >= timeLimitMs ? 0 : timeLimitMs - elapsed);
    if (fill == Fill::Data) continue;
    if (truncated != kNoLine) return truncated;
    // The peer has closed, so no line feed will follow and the remainder is the last line. After a
    // timeout the partial line stays in the read-ahead for the next call.
    if (fill == Fill::Closed && !ahead.empty()) return take(ahead.size(), ahead.size());
    return kNoLine;
  }
}

}  // namespace vek::net

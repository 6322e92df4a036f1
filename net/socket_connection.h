#pragma once
// One network endpoint shared by the network objects: TCP or UDP, client or server, with
// non-blocking sends and receives and the reading of text lines. Every outcome of `start`,
// success included, is thrown as its text, so the editor shows what happened.
//
// Used by one thread at a time (its owner). The only other thread is a TCP server's accept
// worker, which hands over the accepted socket once.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/net_settings.h"
#include "platform/thread.h"

namespace vek::net {

enum class Protocol { Udp, Tcp };

class SocketConnection {
 public:
  static constexpr int kDefaultPort = 55555;
  static constexpr std::size_t kMaxHostLength = 63;
  static constexpr std::size_t kLineCapacity = 1024;
  // readLine's result when no line came: the peer closed with nothing left, or the time limit
  // passed without a line feed.
  static constexpr int kNoLine = -1;
  static constexpr unsigned kLineTimeLimitMs = 10000;
  static constexpr unsigned kConnectTimeLimitMs = 10000;

  explicit SocketConnection(NetSettings settings = NetSettings::fromEnvironment());
  ~SocketConnection();
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // A host may carry its port ("example.org:8080", "[::1]:9000"); that port wins over setPort.
  void setHost(const std::string& host);
  void setPort(int port) { port_ = port; }
  void setClient(bool client) { client_ = client; }
  void setProtocol(Protocol protocol) { protocol_ = protocol; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  Protocol protocol() const { return protocol_; }
  NetSettings& settings() { return settings_; }

  // Stops what is open, then opens the endpoint for the protocol and role; always throws a
  // Failure: the success text of the mode or the failure text of the step that failed.
  // raisePriority is accepted for the callers that ask for it: on Linux socket creation does
  // not depend on the calling thread's scheduling, so it changes nothing.
  [[noreturn]] void start(bool raisePriority = false);
  // Ends the accept worker (waking it and joining it) and closes every socket. Never fails.
  void stop();

  void send(const void* bytes, std::size_t length);
  // TCP only: as much of the bytes as the socket takes now, its count (0 when it takes none);
  // throws as send does. For a framed stream, whose framing a silently shortened send breaks.
  std::size_t sendSome(const void* bytes, std::size_t length);
  // TCP: the count (0 when the peer has closed); throws when nothing is there.
  // UDP: one datagram of at most capacity - 1 bytes, zero-terminated; 0 when none came.
  int receive(void* buffer, std::size_t capacity);
  // TCP only, never throws: the bytes waiting, removed; -1 when none (also while a server
  // waits for its client), 0 when the peer has closed, the connection broke or none exists.
  int receiveAvailable(void* buffer, std::size_t capacity);
  // TCP only: the bytes waiting, left in place; -1 when none (0 when the peer has closed).
  int peek(void* buffer, std::size_t capacity);
  // TCP only: one line without its line feed (a carriage return before it stays), truncated
  // to capacity - 1 bytes (the rest of a longer line is dropped up to its line feed). At the
  // end of input the unfinished last line counts as a line. kNoLine when none came within
  // timeLimitMs or the input has ended.
  int readLine(char* buffer, std::size_t capacity = kLineCapacity,
               unsigned timeLimitMs = kLineTimeLimitMs);

  // True once a TCP connection exists (a server's after its accept) or a UDP socket is open.
  bool isConnected() const;
  // The local port of a started server (the one the system chose when started on port 0);
  // 0 when none is open.
  int localPort() const;

 private:
  struct TcpEndpoint;
  struct UdpEndpoint;
  enum class Fill { Data, Closed, TimedOut };

  [[noreturn]] void startUdpServer();
  [[noreturn]] void startUdpClient();
  [[noreturn]] void startTcpServer();
  [[noreturn]] void startTcpClient();
  Fill fillReadAhead(unsigned timeLimitMs);
  // The read-ahead first, then the socket: a count, or kEmpty / kBroken.
  int tcpReceive(void* buffer, std::size_t capacity);
  std::string resolvedHost() const;
  int resolvedPort() const;

  int port_ = kDefaultPort;
  std::string host_ = "localhost";
  bool client_ = true;
  Protocol protocol_ = Protocol::Tcp;
  bool udpInUse_ = false;
  std::unique_ptr<TcpEndpoint> tcp_;
  std::unique_ptr<UdpEndpoint> udp_;
  NetSettings settings_;
};

}  // namespace vek::net

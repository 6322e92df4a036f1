#pragma once
// OSC packets on a TCP stream. A stream has no datagram edges, so each packet we send is
// framed as OSC 1.0 streams and liblo do: a 4-byte big-endian length, then the packet. Old
// peers send packets unframed; the first byte tells them apart: an OSC packet starts with "#"
// (a bundle) or "/" (a message), a length below 16 MiB with a zero byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vek::net {

class SocketConnection;

// Sends one packet: one datagram over UDP, a framed packet over TCP. Throws as send does.
void sendOscPacket(SocketConnection& connection, const uint8_t* packet, std::size_t length);

class OscStreamDecoder {
 public:
  static constexpr std::size_t kDefaultMaxPacket = 10000;  // the engine's packet buffer

  explicit OscStreamDecoder(std::size_t maxPacket = kDefaultMaxPacket);

  enum class Next {
    None,     // no complete packet yet
    Packet,   // packet() holds the next one
    Refused,  // refusal() says why; the refused bytes are consumed
  };

  void feed(const void* bytes, std::size_t length);
  // How many bytes feed may take now; reading no more keeps the decoder's memory bounded.
  std::size_t room() const;
  Next next();
  const std::vector<uint8_t>& packet() const { return packet_; }
  const std::string& refusal() const { return refusal_; }
  std::size_t pending() const { return pending_.size(); }

  // Moves what has arrived on a TCP connection into the decoder without waiting; false once
  // the peer has closed (or the connection broke).
  bool receiveFrom(SocketConnection& connection);

 private:
  void consume(std::size_t bytes);
  Next refuse(std::string text, std::size_t consumed);

  std::size_t maxPacket_;
  std::vector<uint8_t> pending_;
  std::size_t skip_ = 0;  // bytes of a refused, oversized frame still to drop as they arrive
  std::vector<uint8_t> packet_;
  std::string refusal_;
};

}  // namespace vek::net

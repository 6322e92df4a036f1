/*
 * Puts OSC packets on a connection and recovers them from a TCP byte stream. Received bytes pass
 * from receiveFrom through feed into a pending buffer, and next takes one packet at a time off its
 * front. A caller repeats next until it returns None, then receives again, since a full buffer
 * stops the reading. Each packet taken replaces the last one in packet_.
 */
#include "net/osc_stream.h"

#include <algorithm>
#include <cstdio>

#include "net/socket_connection.h"

namespace vek::net {

namespace {

constexpr std::size_t kFrameHeader = 4;

}  // namespace

void sendOscPacket(SocketConnection& connection, const uint8_t* packet, std::size_t length) {
  if (connection.protocol() == Protocol::Tcp) {
    const uint8_t frame[kFrameHeader] = {uint8_t(length >> 24), uint8_t(length >> 16),
                                         uint8_t(length >> 8), uint8_t(length)};
    connection.send(frame, sizeof frame);
  }
  connection.send(packet, length);
}

OscStreamDecoder::OscStreamDecoder(std::size_t maxPacket) : maxPacket_(maxPacket) {}

std::size_t OscStreamDecoder::room() const {
  const std::size_t capacity = kFrameHeader + maxPacket_;
  return pending_.size() >= capacity ? 0 : capacity - pending_.size();
}

void OscStreamDecoder::feed(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  const std::size_t dropped = std::min(skip_, length);
  skip_ -= dropped;
  pending_.insert(pending_.end(), p + dropped, p + length);
}

void OscStreamDecoder::consume(std::size_t bytes) {
  const std::size_t held = std::min(bytes, pending_.size());
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(held));
  // Bytes not yet arrived are remembered as a debt for feed to drop. Refusing a 20000-byte frame
  // with 10004 bytes pending consumes 20004, so skip_ grows by 10000.
  skip_ += bytes - held;
}

OscStreamDecoder::Next OscStreamDecoder::refuse(std::string text, std::size_t consumed) {
  refusal_ = std::move(text);
  consume(consumed);
  return Next::Refused;
}

OscStreamDecoder::Next OscStreamDecoder::next() {
  if (pending_.empty()) return Next::None;
  const uint8_t first = pending_[0];
  if (first == '#' || first == '/') {
    // Unframed: what has arrived is taken as one packet, as such peers expect.
    const std::size_t length = std::min(pending_.size(), maxPacket_);
    packet_.assign(pending_.begin(), pending_.begin() + std::ptrdiff_t(length));
    // Everything pending goes, even bytes beyond maxPacket_, as unframed data gives no later
    // boundary to resume from.
    consume(pending_.size());
    return Next::Packet;
  }
  if (first != 0)
    return refuse("OSC stream: data that is neither a framed nor an unframed OSC packet",
                  pending_.size());
  if (pending_.size() < kFrameHeader) return Next::None;
  const std::size_t length =
      std::size_t(pending_[1]) << 16 | std::size_t(pending_[2]) << 8 | std::size_t(pending_[3]);
  // This must precede the wait below: a frame over the limit could never be wholly pending, since
  // room() would reach 0 first.
  if (length > maxPacket_) {
    char text[128];
    snprintf(text, sizeof text,
             "OSC stream: a packet of %zu bytes is bigger than the %zu-byte buffer", length,
             maxPacket_);
    return refuse(text, kFrameHeader + length);
  }
  if (pending_.size() < kFrameHeader + length) return Next::None;
  packet_.assign(pending_.begin() + kFrameHeader,
                 pending_.begin() + std::ptrdiff_t(kFrameHeader + length));
  consume(kFrameHeader + length);
  return Next::Packet;
}

bool OscStreamDecoder::receiveFrom(SocketConnection& connection) {
  uint8_t chunk[4096];
  for (;;) {
    // skip_ is added because feed drops that many bytes, so they take no space in pending_.
    const std::size_t want = std::min(room() + skip_, sizeof chunk);
    if (want == 0) return true;
    const int count = connection.receiveAvailable(chunk, want);
    if (count < 0) return true;
    if (count == 0) return false;
    feed(chunk, std::size_t(count));
    // A short read is taken as a socket emptied for now, which saves another call.
    if (std::size_t(count) < want) return true;
  }
}

}  // namespace vek::net

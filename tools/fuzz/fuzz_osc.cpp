// Feeds arbitrary bytes to the OSC parser, as one packet and as a TCP stream cut in pieces:
// every input is read or refused with a text, never read past its end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/failure.h"
#include "net/osc_parser.h"
#include "net/osc_stream.h"

namespace {

// Touches every argument, so reads of the tree are checked too.
std::size_t walk(const vek::net::NiceData& data, int depth) {
  std::size_t seen = data.address().size();
  for (std::size_t i = 0; i < data.getArgumentCount(); ++i) {
    seen += data.getArgument(i);
    seen += data.getString(i).size();
    if (data.getArgumentType(i) == vek::net::OscType::Element)
      seen += walk(data.getElement(i), depth + 1);
  }
  if (depth > 33) std::abort();  // nesting is limited
  return seen;
}

void parseOne(const uint8_t* bytes, std::size_t size) {
  try {
    const auto parsed = vek::net::NiceParser::parse(bytes, size);
    volatile std::size_t sink = walk(parsed.root(), 0);
    (void)sink;
  } catch (const vek::Failure& failure) {
    if (failure.text().empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy: the sanitizer sees any read past the packet.
  auto packet = std::make_unique<uint8_t[]>(size);
  std::memcpy(packet.get(), data, size);
  parseOne(packet.get(), size);

  vek::net::OscStreamDecoder decoder(512);
  std::size_t position = 0;
  std::size_t piece = size ? data[0] % 17 + 1 : 1;
  while (position < size) {
    const std::size_t n = std::min({piece, size - position, decoder.room() + 64});
    decoder.feed(data + position, n);
    position += n;
    for (auto next = decoder.next(); next != vek::net::OscStreamDecoder::Next::None;
         next = decoder.next()) {
      if (next == vek::net::OscStreamDecoder::Next::Packet) {
        if (decoder.packet().size() > 512) std::abort();
        parseOne(decoder.packet().data(), decoder.packet().size());
      } else if (decoder.refusal().empty()) {
        std::abort();
      }
    }
    if (decoder.pending() > 4 + 512 + 64) std::abort();  // memory stays bounded
  }
  return 0;
}

#include "net/network_objects.h"

#include <algorithm>
#include <cstdlib>

#include "engine/numeric.h"
#include "host/object_library.h"
#include "net/osc_parser.h"

namespace vek::net {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string environmentOr(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? value : otherwise;
}

// The variants of OSCparam, 1 to 9 control inputs; their ports are described by describePort.
constexpr Variant kOscParamVariants[] = {
    {{0, 0, 1, 0}}, {{0, 0, 2, 1}}, {{0, 0, 3, 2}}, {{0, 0, 4, 3}}, {{0, 0, 5, 4}},
    {{0, 0, 6, 5}}, {{0, 0, 7, 6}}, {{0, 0, 8, 7}}, {{0, 0, 9, 8}},
};

constexpr std::size_t kFrameHeader = 4;

}  // namespace

PatchServerSettings PatchServerSettings::fromEnvironment() {
  PatchServerSettings settings;
  settings.httParamServer = environmentOr("VEK_HTTPARAM_SERVER", "localhost");
  settings.mailVekServer = environmentOr("VEK_MAILVEK_SERVER", "localhost");
  settings.supportAddress = environmentOr("VEK_SUPPORT_ADDRESS", "support@localhost");
  return settings;
}

// --- OSCparam --------------------------------------------------------------------------------

OscParam::OscParam()
    : KitObject(kOscParamVariants, 1),
      frame_(kFrameHeader + kPacketBytes),
      datagram_(kPacketBytes + 1) {
  useHelp(
      "OSCparam: sends and receives numbered parameter values as OSC bundles of /vek/param "
      "messages over TCP or UDP. The last input sends the changed parameters; output k sends "
      "received parameter k. Commands: _host H, _port N, _prot UDP|TCP, _mode Client|Server, "
      "_go, _stop, _tagged (default), _untagged (for old peers), _noautopull, _get, _gets, "
      "_sets N; any other text sends its first N bytes.");
}

void OscParam::describePort(TextOut& out, int kind, int index) {
  if (kind == kControlInput && index == parameterCount())
    out.append("trigger: send the changed parameters");
  else if (kind == kControlInput && index >= 0 && index < parameterCount())
    out.printf("parameter %d (sent at the trigger)", index);
  else if (kind == kControlOutput && index >= 0 && index < parameterCount())
    out.printf("received parameter %d", index);
}

bool OscParam::kin(float value, int port) {
  if (port >= 0 && port < parameterCount() && port < kMaxParameters) {
    sent_[port] = value;
    changed_[port] = true;
  } else if (port == parameterCount()) {
    sendChanged();
  }
  return false;
}

void OscParam::sendChanged() {
  // The frame buffer may still hold the rest of a frame the socket took in part.
  const bool tcp = connection_.protocol() == Protocol::Tcp;
  if (tcp && !sendUnsent())
    fail("OSCparam:: the peer is not reading; the parameters were not sent.");
  OscBuilder builder(frame_.data() + kFrameHeader, kPacketBytes, tags_);
  builder.openBundle();
  bool any = false;
  for (int p = 0; p < kMaxParameters; ++p) {
    if (!changed_[p]) continue;
    changed_[p] = false;
    addParamMessage(builder, p, sent_[p]);
    any = true;
  }
  if (!any || builder.closeAllBundles() != 0 || !builder.finish()) return;
  if (tcp)
    sendFramed(builder.size());
  else
    connection_.send(builder.data(), builder.size());
}

// Sends what is left of a partly taken frame; true when nothing is left.
bool OscParam::sendUnsent() {
  if (unsentFrom_ < unsentTo_)
    unsentFrom_ += connection_.sendSome(frame_.data() + unsentFrom_, unsentTo_ - unsentFrom_);
  return unsentFrom_ >= unsentTo_;
}

void OscParam::sendFramed(std::size_t packetBytes) {
  const uint32_t length = uint32_t(packetBytes);
  frame_[0] = uint8_t(length >> 24);
  frame_[1] = uint8_t(length >> 16);
  frame_[2] = uint8_t(length >> 8);
  frame_[3] = uint8_t(length);
  unsentFrom_ = 0;
  unsentTo_ = kFrameHeader + packetBytes;
  sendUnsent();
}

bool OscParam::kout(float* value, int port) {
  if (!autoPull_ || port < 0 || port >= kMaxParameters) return false;
  if (pending_[port]) {
    *value = received_[port];
    pending_[port] = false;
    return true;
  }
  if (connection_.isConnected()) poll();
  return false;
}

void OscParam::poll() {
  if (connection_.protocol() == Protocol::Udp) {
    const int count = connection_.receive(datagram_.data(), datagram_.size());
    if (count > 0) absorb(datagram_.data(), std::size_t(count));
    return;
  }
  if (unsentFrom_ < unsentTo_) sendUnsent();
  const bool open = stream_.receiveFrom(connection_);
  for (;;) {
    const auto next = stream_.next();
    if (next == OscStreamDecoder::Next::None) break;
    if (next == OscStreamDecoder::Next::Refused) fail(stream_.refusal().c_str());
    absorb(stream_.packet().data(), stream_.packet().size());
  }
  if (!open) {
    // The peer has gone: stop polling a dead stream, and say so once.
    connection_.stop();
    fail("TCP (receiving):: socket not started yet.");
  }
}

void OscParam::absorb(const uint8_t* bytes, std::size_t length) {
  const NiceParser parsed = NiceParser::parse(bytes, length);
  const NiceData& root = parsed.root();
  if (!root.isBundle()) {
    // A lone message, as oscsend and most peers send one value: taken when it has the shape.
    if (root.getArgumentCount() >= 2 && root.getArgumentType(0) == OscType::Int) take(root);
    return;
  }
  for (std::size_t i = 0; i < root.getArgumentCount(); ++i)
    if (root.getArgumentType(i) == OscType::Element) take(root.getElement(i));
}

// A message (parameter, value): an integer 0 to 8 and a float. An element without arguments or
// with a lone integer fails as reading a missing argument does.
void OscParam::take(const NiceData& message) {
  if (message.getArgumentType(0) != OscType::Int) return;
  const int32_t parameter = message.getInt(0);
  if (message.getArgumentType(1) != OscType::Float) return;
  if (parameter < 0 || parameter >= kMaxParameters) return;
  received_[parameter] = message.getFloat(1);
  pending_[parameter] = true;
}

bool OscParam::command(std::string_view text, TextOut& reply) {
  if (stepVariant(text)) return false;
  if (text == "_noautopull") {
    autoPull_ = false;
    return false;
  }
  if (text == "_get") {
    char bytes[kGetBytes + 1];
    lastGetCount_ = connection_.receive(bytes, kGetBytes);
    return false;
  }
  if (text == "_gets") {
    reply.printf("%i", lastGetCount_);
    return true;
  }
  if (startsWith(text, "_sets ")) {
    sendLength_ = readInt32(text.substr(6));
    reply.append(text);
    return true;
  }
  if (startsWith(text, "_mode ")) {
    connection_.setClient(text == "_mode Client");
    return false;
  }
  if (startsWith(text, "_port ")) {
    connection_.setPort(readInt32(text.substr(6)));
    return false;
  }
  if (startsWith(text, "_host ")) {
    connection_.setHost(std::string(text.substr(6)));
    return false;
  }
  if (startsWith(text, "_prot ")) {
    connection_.setProtocol(startsWith(text.substr(6), "UDP") ? Protocol::Udp : Protocol::Tcp);
    return false;
  }
  if (text == "_tagged" || text == "_untagged") {
    tags_ = text == "_tagged" ? OscTags::Tagged : OscTags::Untagged;
    return false;
  }
  if (text == "_go") {
    stream_ = OscStreamDecoder(kPacketBytes);
    unsentFrom_ = unsentTo_ = 0;
    connection_.start(false);
  }
  if (text == "_stop") {
    connection_.stop();
    return false;
  }
  if (startsWith(text, "_")) fail("Network:: command not found.");
  // The send length counts from the start of the text and never reaches past its end.
  const std::size_t length = std::size_t(std::clamp<int64_t>(sendLength_, 0, int64_t(text.size())));
  if (length > 0) connection_.send(text.data(), length);
  return false;
}

}  // namespace vek::net

namespace vek {

namespace {

constexpr ObjectRow kRows[] = {
    {"OSCparam", make<net::OscParam>, kOrdinaryNode, kPolledRole},
};

}  // namespace

const ObjectFamily kNetworkObjects = kRows;

}  // namespace vek

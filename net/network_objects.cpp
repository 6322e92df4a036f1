#include "net/network_objects.h"

#include <algorithm>
#include <cstdlib>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "net/http_download.h"
#include "net/osc_parser.h"
#include "platform/clock.h"

namespace vek::net {

namespace {

std::string environmentOr(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? value : otherwise;
}

// The variants of OSCparam, 1 to 9 control inputs; their ports are described by describePort.
constexpr Variant kOscParamVariants[] = {
    {{0, 0, 1, 0}, {}}, {{0, 0, 2, 1}, {}}, {{0, 0, 3, 2}, {}},
    {{0, 0, 4, 3}, {}}, {{0, 0, 5, 4}, {}}, {{0, 0, 6, 5}, {}},
    {{0, 0, 7, 6}, {}}, {{0, 0, 8, 7}, {}}, {{0, 0, 9, 8}, {}},
};

constexpr std::size_t kFrameHeader = 4;

// The variants of HTTParam, 2 to 9 control inputs.
constexpr Variant kHttParamVariants[] = {
    {{0, 0, 2, 1}, {}}, {{0, 0, 3, 2}, {}}, {{0, 0, 4, 3}, {}}, {{0, 0, 5, 4}, {}},
    {{0, 0, 6, 5}, {}}, {{0, 0, 7, 6}, {}}, {{0, 0, 8, 7}, {}}, {{0, 0, 9, 8}, {}},
};
constexpr Variant kMailVek{{0, 0, 0, 0}, {}};

constexpr int kHttpPort = 80;
constexpr const char* kConnected = "TCP:: successfully created a client.";
constexpr const char* kRequestTail =
    " HTTP/1.1\n"
    "User-Agent: Mozilla/3.0 (compatible; Vek)\n";
constexpr std::size_t kWorkerStack = 256 * 1024;
constexpr unsigned kSendTimeLimitMs = 10000;
constexpr unsigned kReadSliceMs = 100;

// The head lines after the request line and User-Agent. The server is named by its real host
// name; the connection closes after the reply, so its end is the end of the input.
std::string requestHead(const std::string& host) {
  return "Host: " + host +
         "\nAccept: text/html,*/*\nConnection: close\nAccept-Encoding: identity\n\n";
}

// Opens a TCP client to `host` on port 80 (or the host's own port); false when it failed.
bool connectTo(SocketConnection& connection, const std::string& host) {
  connection.setProtocol(Protocol::Tcp);
  connection.setClient(true);
  connection.setPort(kHttpPort);
  connection.setHost(host);
  try {
    connection.start(true);
  } catch (const Failure& f) {
    return f.text() == kConnected;
  }
  return false;
}

// Sends all of `bytes`, waiting for a slow socket within the time limit; throws the
// connection's sending text when it breaks, the time runs out or the request is cancelled.
void sendWhole(SocketConnection& connection, std::string_view bytes,
               const std::atomic<bool>* cancel = nullptr) {
  const uint32_t started = monotonicMs();
  while (!bytes.empty()) {
    const std::size_t sent = connection.sendSome(bytes.data(), bytes.size());
    bytes.remove_prefix(sent);
    if (bytes.empty()) return;
    if ((cancel && cancel->load()) || monotonicMs() - started > kSendTimeLimitMs)
      fail("TCP (sending):: socket not started yet.");
    if (sent == 0) sleepMs(5);
  }
}

// Characters a query value may carry raw: the unreserved ones.
bool unreserved(std::string_view text, std::size_t i) {
  const char c = text[i];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// "http://HOST/PATH": the host from the 8th character to the first "/" from the 9th on.
bool splitAddress(std::string_view address, std::string& host, std::string& path) {
  const std::size_t slash = address.size() > 8 ? address.find('/', 8) : std::string_view::npos;
  if (slash == std::string_view::npos) return false;
  host = std::string(address.substr(7, slash - 7));
  path = std::string(address.substr(slash));
  return true;
}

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
  if (text.starts_with("_sets ")) {
    sendLength_ = readInt32(text.substr(6));
    reply.append(text);
    return true;
  }
  if (text.starts_with("_mode ")) {
    connection_.setClient(text == "_mode Client");
    return false;
  }
  if (text.starts_with("_port ")) {
    connection_.setPort(readInt32(text.substr(6)));
    return false;
  }
  if (text.starts_with("_host ")) {
    connection_.setHost(std::string(text.substr(6)));
    return false;
  }
  if (text.starts_with("_prot ")) {
    connection_.setProtocol(text.substr(6).starts_with("UDP") ? Protocol::Udp : Protocol::Tcp);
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
  if (text.starts_with("_")) fail("Network:: command not found.");
  // The send length counts from the start of the text and never reaches past its end.
  const std::size_t length = std::size_t(std::clamp<int64_t>(sendLength_, 0, int64_t(text.size())));
  if (connection_.protocol() == Protocol::Tcp && !sendUnsent())
    fail("OSCparam:: the peer is not reading; the text was not sent.");
  if (length > 0) connection_.send(text.data(), length);
  return false;
}

// --- HTTParam --------------------------------------------------------------------------------

HttParam::HttParam(const PatchServerSettings& settings)
    : KitObject(kHttParamVariants), host_(settings.httParamServer) {
  useHelp(
      "HTTParam: sends the changed values to a web server in the query of a request (i0=0.5&...) "
      "when the last input gets a value, and sends the values of the reply's lines oN=value "
      "after its line \"Hi there Vek\". A text http://host/path sets the server.");
}

HttParam::~HttParam() {
  if (exchange_) exchange_->cancel.store(true);
  if (worker_) worker_->join();
}

void HttParam::describePort(TextOut& out, int kind, int index) {
  if (kind == kControlInput && index == parameterCount())
    out.append("trigger: send the request");
  else if (kind == kControlInput && index >= 0 && index < parameterCount())
    out.printf("value %d (sent at the trigger)", index);
  else if (kind == kControlOutput && index >= 0 && index < parameterCount())
    out.printf("value %d of the reply", index);
}

bool HttParam::kin(float value, int port) {
  if (port >= 0 && port < parameterCount() && port < kValues) {
    sent_[port] = value;
    changed_[port] = true;
  } else if (port == parameterCount()) {
    // An object whose outputs have no wires is never asked for them: its reply is taken here.
    const std::string failure = collectReply();
    if (exchange_)
      requestAgain_ = true;  // the changes so far go with the next request
    else
      startRequest();
    if (!failure.empty()) fail(failure.c_str());
  }
  return false;
}

void HttParam::startRequest() {
  auto exchange = std::make_unique<HttpExchange>();
  exchange->host = host_;
  std::string& request = exchange->request;
  request = "GET " + path_;
  bool first = true;
  for (int p = 0; p < kValues; ++p) {
    if (!changed_[p]) continue;
    char item[64];
    snprintf(item, sizeof item, "i%i=%f&", p, double(sent_[p]));
    request += first ? "?" : "";
    request += item;
    first = false;
    changed_[p] = false;
  }
  request += kRequestTail;
  request += requestHead(host_);
  auto worker = std::make_unique<Thread>();
  HttpExchange* running = exchange.get();
  if (!worker->start([running] { runHttpExchange(*running); }, kWorkerStack, "vek-http"))
    fail("HTTParam: could not create a connection.");
  exchange_ = std::move(exchange);
  worker_ = std::move(worker);
}

void runHttpExchange(HttpExchange& exchange) {
  SocketConnection connection;
  if (!connectTo(connection, exchange.host)) {
    exchange.failure = "HTTParam: could not create a connection.";
    exchange.finished.store(true, std::memory_order_release);
    return;
  }
  try {
    sendWhole(connection, exchange.request, &exchange.cancel);
    const uint32_t started = monotonicMs();
    char line[SocketConnection::kLineCapacity];
    bool greeted = false;
    int valueLines = 0;
    for (;;) {
      if (exchange.cancel.load()) break;
      const uint32_t elapsed = monotonicMs() - started;
      if (elapsed >= HttParam::kReplyTimeLimitMs) break;
      const int length = connection.readLine(
          line, sizeof line, std::min(kReadSliceMs, HttParam::kReplyTimeLimitMs - elapsed));
      if (length == SocketConnection::kNoLine) {
        char probe;
        if (connection.peek(&probe, 1) == 0) break;  // the server closed: the reply has ended
        continue;
      }
      // Lines may end with CR LF.
      std::string_view text(line, std::size_t(length));
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (!greeted) {
        greeted = text == "Hi there Vek";
        continue;
      }
      if (text == "end" || ++valueLines > 12) break;
      if (text.empty() || text[0] != 'o') continue;
      const int64_t parameter = readInteger(text.substr(1));
      // "oN" and "oN=" carry no value.
      if (text.size() <= 3 || parameter < 0 || parameter >= HttpExchange::kValues) continue;
      exchange.values[parameter] = float(readNumber(text.substr(3)));
      exchange.received[parameter] = true;
    }
    if (!greeted && !exchange.cancel.load())
      exchange.failure = "HTTParam:: could not communicate with the server.";
  } catch (const Failure&) {
    exchange.failure = "HTTParam:: could not communicate with the server.";
  }
  connection.stop();
  exchange.finished.store(true, std::memory_order_release);
}

std::string HttParam::collectReply() {
  if (!exchange_ || !exchange_->finished.load(std::memory_order_acquire)) return {};
  worker_->join();
  const std::unique_ptr<HttpExchange> done = std::move(exchange_);
  for (int p = 0; p < kValues; ++p) {
    if (!done->received[p]) continue;
    received_[p] = done->values[p];
    pending_[p] = true;
  }
  if (requestAgain_) {
    requestAgain_ = false;
    startRequest();
  }
  return done->failure;
}

bool HttParam::kout(float* value, int port) {
  if (const std::string failure = collectReply(); !failure.empty()) fail(failure.c_str());
  if (port < 0 || port >= kValues || !pending_[port]) return false;
  *value = received_[port];
  pending_[port] = false;
  return true;
}

bool HttParam::command(std::string_view text, TextOut&) {
  if (stepVariant(text)) return false;
  if (text.starts_with("http")) {
    std::string host, path;
    if (!splitAddress(text, host, path)) fail("HTTParam:: this is not a valid address.");
    // Blanks and control characters in the path would end the request line early or add
    // header lines: the path goes on the wire percent-encoded.
    const auto safe = safeUrl("http://" + host + path);
    if (!safe || !splitAddress(*safe, host, path)) fail("HTTParam:: this is not a valid address.");
    host_ = host.substr(0, SocketConnection::kMaxHostLength);
    path_ = path;
  }
  return false;
}

// --- mailVek ---------------------------------------------------------------------------------

MailVek::MailVek(const PatchServerSettings& settings)
    : KitObject(kMailVek), host_(settings.mailVekServer), supportAddress_(settings.supportAddress) {
  useHelp("mailVek: any text sent to it goes to the maintainers' web server as a message.");
}

bool MailVek::command(std::string_view text, TextOut&) {
  // "_UP" and "_DWN" are steps (the engine's threads are held for them): no ports to step, and
  // no message, so no network exchange ever runs while the engine waits.
  if (stepVariant(text)) return false;
  std::string message(text);
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = '~';
    if (c == ' ') c = '_';
  }
  SocketConnection connection;
  if (!connectTo(connection, host_)) fail("mailVek: could not create a connection.");
  try {
    sendWhole(connection, "GET /vek/mailVek.php?ms='" + percentEncoded(message, unreserved) + "'" +
                              kRequestTail + requestHead(host_));
  } catch (const Failure&) {
    connection.stop();
    fail(("mailVek: there is a networkproblem, please mail to " + supportAddress_).c_str());
  }
  connection.stop();
  return false;
}

}  // namespace vek::net

namespace vek {

namespace {

constexpr ObjectRow kRows[] = {
    {"OSCparam", make<net::OscParam>, kOrdinaryNode, kPolledRole | kOffAudioInputsRole},
    {"HTTParam", make<net::HttParam>, kOrdinaryNode, kPolledRole | kOffAudioInputsRole},
    {"mailVek", make<net::MailVek>, kOrdinaryNode, kOffAudioInputsRole},
};

}  // namespace

extern constinit const ObjectFamily kNetworkObjects{kRows, __FILE__};

}  // namespace vek

#pragma once
// The objects that put the network into a patch:
// - OSCparam exchanges numbered parameter values with other programs as OSC bundles over TCP or
//   UDP, on a connection that stays open between "_go" and "_stop";
// - HTTParam sends numbered values to a web server in a query and reads numbered values back
//   from the reply, one fresh connection per request, on a worker thread of its own;
// - mailVek sends a text message to a web server script.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/object_kit.h"
#include "net/osc_builder.h"
#include "net/osc_stream.h"
#include "net/socket_connection.h"
#include "platform/thread.h"

namespace vek::net {

class NiceData;

// Where HTTParam and mailVek find their server, and whom mailVek's failure names:
//   VEK_HTTPARAM_SERVER   host[:port] of HTTParam's server (default localhost, port 80)
//   VEK_MAILVEK_SERVER    host[:port] of mailVek's server (default localhost, port 80)
//   VEK_SUPPORT_ADDRESS   the maintainers' support address (default support@localhost)
struct PatchServerSettings {
  std::string httParamServer = "localhost";
  std::string mailVekServer = "localhost";
  std::string supportAddress = "support@localhost";
  static PatchServerSettings fromEnvironment();
};

class OscParam final : public KitObject {
 public:
  static constexpr int kMaxParameters = 9;
  static constexpr std::size_t kPacketBytes = 10000;
  static constexpr std::size_t kGetBytes = 2048;

  OscParam();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  bool isPolledSource() override { return true; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;
  void describePort(TextOut& out, int kind, int index) override;

 private:
  int parameterCount() const { return controlInCount - 1; }
  void sendChanged();
  void sendFramed(std::size_t packetBytes);
  bool sendUnsent();
  void poll();
  void absorb(const uint8_t* bytes, std::size_t length);
  void take(const NiceData& message);

  SocketConnection connection_;
  OscTags tags_ = OscTags::Tagged;
  float sent_[kMaxParameters] = {};
  bool changed_[kMaxParameters] = {};
  float received_[kMaxParameters] = {};
  bool pending_[kMaxParameters] = {};
  // A TCP frame: the 4-byte length, then the packet. A frame the socket took only in part is
  // finished before anything else goes on the stream, or the peer would lose the framing.
  std::vector<uint8_t> frame_;
  std::size_t unsentFrom_ = 0, unsentTo_ = 0;
  std::vector<uint8_t> datagram_;
  OscStreamDecoder stream_{kPacketBytes};
  int lastGetCount_ = 0;
  int sendLength_ = 0;
  bool autoPull_ = true;
};

// One request to HTTParam's server, run on a worker thread: the request text goes out, the
// reply's numbered values come back.
struct HttpExchange {
  static constexpr int kValues = 10;
  std::string host;
  std::string request;
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  // Written by the worker before `finished`; read after it.
  std::string failure;
  float values[kValues] = {};
  bool received[kValues] = {};
};

class HttParam final : public KitObject {
 public:
  static constexpr int kValues = HttpExchange::kValues;
  // The longest a request may take from its connection to the end of the reply.
  static constexpr unsigned kReplyTimeLimitMs = 10000;

  explicit HttParam(const PatchServerSettings& settings = PatchServerSettings::fromEnvironment());
  ~HttParam() override;
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  // Replies arrive on the worker: the outputs are asked in every control cycle.
  bool isPolledSource() override { return true; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;
  void describePort(TextOut& out, int kind, int index) override;

 private:
  int parameterCount() const { return controlInCount - 1; }
  void startRequest();
  // Takes a finished request's values; its failure text, or "".
  std::string collectReply();

  std::string host_;
  std::string path_ = "/vek/HTTParam.php";
  float sent_[kValues] = {};
  bool changed_[kValues] = {};
  float received_[kValues] = {};
  bool pending_[kValues] = {};
  bool requestAgain_ = false;  // a trigger came while a request was under way
  std::unique_ptr<HttpExchange> exchange_;
  std::unique_ptr<Thread> worker_;
};

class MailVek final : public KitObject {
 public:
  explicit MailVek(const PatchServerSettings& settings = PatchServerSettings::fromEnvironment());

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  std::string host_;
  std::string supportAddress_;
};

// Runs one exchange to its end (its reply read or failed); the worker's body.
void runHttpExchange(HttpExchange& exchange);

}  // namespace vek::net

// OSC with liblo's oscsend and oscdump as peers, both ways, over UDP and TCP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/failure.h"
#include "net/osc_builder.h"
#include "net/osc_parser.h"
#include "net/osc_stream.h"
#include "net/socket_connection.h"
#include "platform/clock.h"
#include "tests/net/net_peers.h"

namespace vek::net {
namespace {

using test::net::freePort;
using test::net::PeerProcess;

// Drops the Failure on purpose: start() throws its outcome text on success too, so the throw alone
// says nothing here. A start that really failed shows up only in the caller's later expectations.
void startAs(SocketConnection& c, Protocol protocol, bool client, int port) {
  c.setProtocol(protocol);
  c.setClient(client);
  c.setHost("127.0.0.1");
  c.setPort(port);
  try {
    c.start();
  } catch (const Failure&) {
  }
}

std::vector<uint8_t> paramBundle(OscTags tags, std::vector<std::pair<int, float>> params) {
  std::vector<uint8_t> buffer(10000);
  OscBuilder builder(buffer.data(), buffer.size(), tags);
  builder.openBundle();
  for (auto [p, v] : params)
    addParamMessage(builder, p, v);
  // The size is read only after the bundles are closed and the builder is finished; the resize
  // then cuts the 10000-byte scratch buffer down to the packet itself.
  builder.closeAllBundles();
  builder.finish();
  buffer.resize(builder.size());
  return buffer;
}

void expectParam(const NiceData& message, int parameter, float value) {
  EXPECT_EQ(message.address(), "/vek/param");
  // An ASSERT leaves this helper alone, not the calling test; it keeps the argument reads below
  // from running on a message with too few arguments.
  ASSERT_EQ(message.getArgumentCount(), 2u);
  EXPECT_EQ(message.getArgumentType(0), OscType::Int);
  EXPECT_EQ(message.getInt(0), parameter);
  EXPECT_EQ(message.getArgumentType(1), OscType::Float);
  // Exact comparison works because the values used, such as 0.5 and 0.75, have exact binary forms.
  EXPECT_EQ(message.getFloat(1), value);
}

TEST(OscWithLiblo, OscsendReachesOurUdpServer) {
  SocketConnection server(NetSettings{});
  // Port 0 lets the system pick a free port, so the server must be started before localPort() goes
  // into the sender's URL.
  startAs(server, Protocol::Udp, false, 0);
  PeerProcess sender({"oscsend", "osc.udp://127.0.0.1:" + std::to_string(server.localPort()),
                      "/vek/param", "if", "3", "0.5"});
  EXPECT_EQ(sender.wait(5000), 0);
  char buffer[10001];
  int n = 0;
  // Polls for about a second (500 tries, 2 ms apart). A negative result also ends the loop and
  // then fails the ASSERT_GT.
  for (int i = 0; i < 500 && n == 0; ++i, sleepMs(2))
    n = server.receive(buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  expectParam(NiceParser::parse(buffer, std::size_t(n)).root(), 3, 0.5f);
}

TEST(OscWithLiblo, OscsendReachesOurTcpServerFramed) {
  SocketConnection server(NetSettings{});
  startAs(server, Protocol::Tcp, false, 0);
  const std::string url = "osc.tcp://127.0.0.1:" + std::to_string(server.localPort());
  PeerProcess first({"oscsend", url, "/vek/param", "if", "1", "0.75"});
  EXPECT_EQ(first.wait(5000), 0);
  OscStreamDecoder decoder;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 1000 && packets.empty(); ++i, sleepMs(2)) {
    decoder.receiveFrom(server);
    // Drains each complete packet of a read, so an unexpected second one would break the size
    // check below.
    while (decoder.next() == OscStreamDecoder::Next::Packet)
      packets.push_back(decoder.packet());
  }
  ASSERT_EQ(packets.size(), 1u);
  expectParam(NiceParser::parse(packets[0].data(), packets[0].size()).root(), 1, 0.75f);
}

// oscdump prints each message it reads; the bundle's messages come out one per line.
void expectDumped(PeerProcess& dump, const std::function<void()>& send,
                  const std::vector<std::string>& lines) {
  std::string seen;
  // Sends again each round, as a datagram that arrives before oscdump has bound its port is lost.
  // Lines must not be empty, and its last entry must be the message printed last.
  for (int i = 0; i < 100; ++i) {
    send();
    seen = dump.readUntil(lines.back(), 50);
    if (seen.find(lines.back()) != std::string::npos) break;
  }
  for (const auto& line : lines)
    EXPECT_NE(seen.find(line), std::string::npos) << seen;
}

TEST(OscWithLiblo, OscdumpReadsOurTaggedBundlesOverUdp) {
  const int port = freePort(true);
  PeerProcess dump({"oscdump", "-L", std::to_string(port)});
  SocketConnection client(NetSettings{});
  startAs(client, Protocol::Udp, true, port);
  const auto packet = paramBundle(OscTags::Tagged, {{2, 0.25f}, {1, 0.75f}});
  expectDumped(dump, [&] { sendOscPacket(client, packet.data(), packet.size()); },
               {"/vek/param if 2 0.250000", "/vek/param if 1 0.750000"});
}

TEST(OscWithLiblo, OscdumpReadsOurFramedBundlesOverTcp) {
  const int port = freePort(false);
  PeerProcess dump({"oscdump", "-L", "osc.tcp://:" + std::to_string(port)});
  // A TCP connect needs the listener to be up already; unlike the UDP test, nothing here is
  // retried.
  ASSERT_TRUE(test::net::waitForTcpPort(port, 5000));
  SocketConnection client(NetSettings{});
  startAs(client, Protocol::Tcp, true, port);
  ASSERT_TRUE(client.isConnected());
  for (int i = 0; i < 3; ++i) {  // packets one after another on one stream, none lost
    const auto packet = paramBundle(OscTags::Tagged, {{i, 0.5f + float(i)}});
    sendOscPacket(client, packet.data(), packet.size());
  }
  // TCP keeps the order, so once the third packet's line (0.5 + 2 = 2.5) is out, the first two
  // must have been printed before it.
  const std::string seen = dump.readUntil("/vek/param if 2 2.500000", 5000);
  EXPECT_NE(seen.find("/vek/param if 0 0.500000"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/vek/param if 1 1.500000"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/vek/param if 2 2.500000"), std::string::npos) << seen;
}

}  // namespace
}  // namespace vek::net

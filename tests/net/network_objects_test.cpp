// OSCparam, HTTParam and mailVek against real peers on 127.0.0.1: liblo's oscsend and oscdump,
// our own sockets, python's http.server and scripted HTTP servers.
#include "net/network_objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/patch_object.h"
#include "host/object_library.h"
#include "net/osc_builder.h"
#include "net/osc_parser.h"
#include "net/osc_stream.h"
#include "net/socket_connection.h"
#include "platform/clock.h"
#include "tests/net/net_peers.h"
#include "tests/support/failure_text.h"

namespace vek::test {
namespace {

namespace vn = ::vek::net;
using test::net::freePort;
using test::net::PeerProcess;
using ::vek::net::NiceData;
using ::vek::net::NiceParser;
using ::vek::net::OscStreamDecoder;
using ::vek::net::OscType;
using ::vek::net::Protocol;
using ::vek::net::SocketConnection;

// An unknown name gives null before any engine exists. Callers that skip the null check rely on
// the name being in the built-in table.
std::unique_ptr<PatchObject> makeNamed(const char* name) {
  const ObjectRow* row = builtInObjects().find(name);
  if (!row) return nullptr;
  // Built on the first successful lookup and shared by the objects made here afterwards, so it
  // outlives the objects that the tests hold in local variables.
  static Engine engine{builtInObjects()};
  return row->make(ObjectContext{engine, 0, name});
}

// The reply of a text command, or "_" and the failure's text.
std::string say(PatchObject& object, const std::string& text) {
  // The vector starts zero-filled, so the copied text is terminated as long as it is shorter than
  // kObjectTextCapacity. The copy itself does not check that. conversate writes its reply into the
  // same buffer.
  std::vector<char> buffer(kObjectTextCapacity);
  std::copy(text.begin(), text.end(), buffer.begin());
  try {
    object.conversate(buffer.data());
  } catch (const Failure& f) {
    return "_" + f.text();
  }
  return buffer.data();
}

// Configures and starts; the start's own text (success or failure) is returned.
std::string goOn(PatchObject& object, const char* protocol, const char* mode, int port) {
  // The replies to the four settings are dropped. A setting that was refused shows only through
  // the text of "_go" or in what the test sees later.
  say(object, std::string("_prot ") + protocol);
  say(object, std::string("_mode ") + mode);
  say(object, "_host 127.0.0.1");
  say(object, "_port " + std::to_string(port));
  return say(object, "_go");
}

// A failure to start is swallowed here, so it shows up later as a peer that never receives or
// connects. Servers pass port 0 and let the system choose; the test then reads the real number
// from localPort().
void startPeer(SocketConnection& c, Protocol protocol, bool client, int port) {
  c.setProtocol(protocol);
  c.setClient(client);
  c.setHost("127.0.0.1");
  c.setPort(port);
  try {
    c.start();
  } catch (const Failure&) {
  }
}

// Messages keep the order of `params`. Three tagged parameters take 16 + 3 * 28 = 100 bytes, and
// the buffer is cut to that size, so callers can send the whole vector.
std::vector<uint8_t> bundleOf(vn::OscTags tags, std::vector<std::pair<int, float>> params) {
  std::vector<uint8_t> buffer(10000);
  vn::OscBuilder builder(buffer.data(), buffer.size(), tags);
  builder.openBundle();
  for (auto [p, v] : params)
    vn::addParamMessage(builder, p, v);
  builder.closeAllBundles();
  builder.finish();
  buffer.resize(builder.size());
  return buffer;
}

// Polls output `port` until it sends or the time passes.
bool pollOutput(PatchObject& object, int port, float& value, int waitMs = 2000) {
  // Each round sleeps 2 ms, so waitMs / 2 rounds make up the wait: 2000 gives 1000 polls, 100
  // gives 50.
  for (int i = 0; i < waitMs / 2; ++i, sleepMs(2)) {
    bool sent = false;
    // An unexpected failure marks the test as failed but does not stop the polling, so a value
    // that still arrives is returned.
    const std::string failure = failureText([&] { sent = object.kout(&value, port); });
    // A peer that sends and closes (oscsend over TCP) is reported; its values still arrive.
    if (failure != "TCP (receiving):: socket not started yet.") {
      EXPECT_EQ(failure, "");
    }
    if (sent) return true;
  }
  return false;
}

// One datagram at a UDP server of ours, or "" after about two seconds.
std::string receiveDatagram(SocketConnection& server) {
  // The string is built with the received length, because OSC packets contain zero bytes that
  // would otherwise cut it short.
  char buffer[10001];
  for (int i = 0; i < 1000; ++i, sleepMs(2))
    if (const int n = server.receive(buffer, sizeof buffer); n > 0) return std::string(buffer, n);
  return "";
}

// --- OSCparam --------------------------------------------------------------------------------

TEST(OscParamObject, OscdumpReadsTheChangedParametersOnceOverUdp) {
  // The argument picks the protocol the port must be free for: true for UDP, false for TCP.
  const int port = freePort(true);
  PeerProcess dump({"oscdump", "-L", std::to_string(port)});
  auto osc = makeNamed("OSCparam");
  ASSERT_TRUE(osc);
  say(*osc, "_UP");
  say(*osc, "_UP");  // 4 inputs: parameters 0..2 and the trigger
  ASSERT_EQ(osc->controlInCount, 4);
  EXPECT_EQ(goOn(*osc, "UDP", "Client", port), "_UDP: successfully created a client.");
  // oscdump may not listen yet: repeat the changes and the trigger until it prints them.
  std::string seen;
  for (int i = 0; i < 100 && seen.find("/vek/param if 2") == std::string::npos; ++i) {
    // Three changes of input 1 before one trigger: only the last value, 0.625, may go out. The
    // check for "0.100000" below would catch an object that sends each change.
    for (float v : {0.1f, 0.2f, 0.625f})
      osc->kin(v, 1);
    osc->kin(-3.5f, 2);
    osc->kin(1, 3);
    osc->kin(1, 3);  // nothing changed since: nothing sent
    seen = dump.readUntil("/vek/param if 2 -3.500000", 50);
  }
  // If the line for parameter 1 is missing, find returns npos, the largest size, and the EXPECT_LT
  // below fails as well. So that one comparison checks both presence and ascending order.
  const auto first = seen.find("/vek/param if 1 0.625000");
  const auto second = seen.find("/vek/param if 2 -3.500000");
  ASSERT_NE(second, std::string::npos) << seen;
  EXPECT_LT(first, second) << seen;
  EXPECT_EQ(seen.find("0.100000"), std::string::npos) << seen;
  // Input 0 was never set, so its parameter must not appear in the bundle.
  EXPECT_EQ(seen.find("/vek/param if 0"), std::string::npos) << seen;
}

TEST(OscParamObject, UntaggedPacketsForOldPeersAndTaggedByDefault) {
  SocketConnection server(vn::NetSettings{});
  startPeer(server, Protocol::Udp, false, 0);
  auto osc = makeNamed("OSCparam");
  goOn(*osc, "UDP", "Client", server.localPort());
  // A UDP server learns its peer from the first datagram: the object sends one first.
  say(*osc, "_sets 4");
  say(*osc, "ping");
  ASSERT_EQ(receiveDatagram(server), "ping");

  // A new object has one parameter, so input 0 is its value and input 1 the trigger.
  osc->kin(0.5f, 0);
  osc->kin(1, 1);
  const std::string tagged = receiveDatagram(server);
  // Bundle header 16, element size 4, padded address 12, type tags 4, integer 4 and float 4 make
  // 44 bytes.
  ASSERT_EQ(tagged.size(), 16u + 4 + 12 + 4 + 4 + 4);  // the element carries ",if"
  EXPECT_NE(tagged.find(",if"), std::string::npos);

  say(*osc, "_untagged");
  // The value equals the one already sent, and a packet is still expected. The untagged form lacks
  // the four bytes of ",if", which gives 40.
  osc->kin(0.5f, 0);
  osc->kin(1, 1);
  const std::string untagged = receiveDatagram(server);
  ASSERT_EQ(untagged.size(), 16u + 4 + 12 + 4 + 4);
  // Without tags the parser judges each word by its value: the word 0 reads as an integer and the
  // bits of 0.5 as a float, so both getters below succeed.
  const auto parsed = NiceParser::parse(untagged.data(), untagged.size());
  const NiceData& message = parsed.root().getElement(0);
  EXPECT_EQ(message.address(), "/vek/param");
  EXPECT_EQ(message.getInt(0), 0);
  EXPECT_EQ(message.getFloat(1), 0.5f);
}

TEST(OscParamObject, OscsendReachesTheOutputsOverUdpAndTcp) {
  for (const char* protocol : {"UDP", "TCP"}) {
    SCOPED_TRACE(protocol);
    auto osc = makeNamed("OSCparam");
    // Seven steps up from one parameter give eight, so output 7, the one addressed below, exists.
    for (int i = 0; i < 7; ++i)
      say(*osc, "_UP");
    const int port = freePort(std::string(protocol) == "UDP");
    goOn(*osc, protocol, "Server", port);
    const std::string url = std::string("osc.") + (protocol[0] == 'U' ? "udp" : "tcp") +
                            "://127.0.0.1:" + std::to_string(port);
    PeerProcess sender({"oscsend", url, "/vek/param", "if", "7", "0.5"});
    // oscsend has exited before the first poll. Over TCP its connection may already be closed by
    // then, which is the failure pollOutput tolerates.
    EXPECT_EQ(sender.wait(5000), 0) << sender.errorText();
    float value = 0;
    ASSERT_TRUE(pollOutput(*osc, 7, value));
    EXPECT_EQ(value, 0.5f);
    // A received value is handed out once; fifty further polls must not see it again.
    EXPECT_FALSE(pollOutput(*osc, 7, value, 100));  // sent once
  }
}

TEST(OscParamObject, BundlesFromOurPeerReachTheOutputsInEveryForm) {
  struct Case {
    const char* name;
    Protocol protocol;
    vn::OscTags tags;
    // Whether the packet goes through sendOscPacket, which frames it for a stream, or as bare
    // bytes. The UDP cases stay unframed since a datagram marks its own end.
    bool framed;
  } cases[] = {
      {"udp tagged", Protocol::Udp, vn::OscTags::Tagged, false},
      {"udp untagged", Protocol::Udp, vn::OscTags::Untagged, false},
      {"tcp framed tagged", Protocol::Tcp, vn::OscTags::Tagged, true},
      {"tcp unframed untagged", Protocol::Tcp, vn::OscTags::Untagged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto osc = makeNamed("OSCparam");
    say(*osc, "_UP");
    say(*osc, "_UP");
    const int port = freePort(c.protocol == Protocol::Udp);
    goOn(*osc, c.protocol == Protocol::Udp ? "UDP" : "TCP", "Server", port);
    SocketConnection peer(vn::NetSettings{});
    startPeer(peer, c.protocol, true, port);
    // A zero sent untagged reads as an integer and is passed over.
    const auto packet = bundleOf(c.tags, {{2, 0.25f}, {1, 0.75f}, {0, 0.0f}});
    if (c.framed)
      vn::sendOscPacket(peer, packet.data(), packet.size());
    else
      peer.send(packet.data(), packet.size());
    float value = 0;
    ASSERT_TRUE(pollOutput(*osc, 1, value));
    EXPECT_EQ(value, 0.75f);
    // No polling is needed here. The bundle was taken in as a whole while output 1 was polled, and
    // the other values wait until their own outputs are asked.
    ASSERT_TRUE(osc->kout(&value, 2));
    EXPECT_EQ(value, 0.25f);
    // 0.0f is four zero bytes. With the tag "f" it is a float and reaches output 0; without tags
    // it looks like the integer 0 and no value is sent.
    const bool zeroTaken = osc->kout(&value, 0);
    EXPECT_EQ(zeroTaken, c.tags == vn::OscTags::Tagged);
  }
}

TEST(OscParamObject, AnElementWithALoneIntegerFailsThePoll) {
  auto osc = makeNamed("OSCparam");
  const int port = freePort(true);
  goOn(*osc, "UDP", "Server", port);
  SocketConnection peer(vn::NetSettings{});
  startPeer(peer, Protocol::Udp, true, port);
  std::vector<uint8_t> buffer(200);
  vn::OscBuilder builder(buffer.data(), buffer.size());
  builder.openBundle();
  // The message is well formed and matches its tag, but a parameter needs a number and a value.
  // Asking for the type of argument 1 is what fails, since the message has argument 0 alone.
  builder.beginMessage("/vek/param", "i");
  builder.addInt(1);
  builder.closeAllBundles();
  builder.finish();
  peer.send(buffer.data(), builder.size());
  std::string failure;
  float value = 0;
  // The datagram may still be on its way, so polls without a failure are repeated for about two
  // seconds.
  for (int i = 0; i < 1000 && failure.empty(); ++i, sleepMs(2))
    failure = failureText([&] { osc->kout(&value, 0); });
  EXPECT_EQ(failure, "NiceParser:: getArgumentType(): this argument number is too high.");
}

TEST(OscParamObject, TheSendLengthNeverReachesPastTheText) {
  struct Case {
    const char* length;
    const char* text;
    // The datagram expected at the server; empty means that none may be sent at all.
    std::string sent;
  } cases[] = {
      {"5", "hello world", "hello"},
      {"500", "hello world", "hello world"},
      {"-3", "hello world", ""},
      {"2147483647", "hi", "hi"},
      {"11", "hello world", "hello world"},
  };
  SocketConnection server(vn::NetSettings{});
  startPeer(server, Protocol::Udp, false, 0);
  auto osc = makeNamed("OSCparam");
  goOn(*osc, "UDP", "Client", server.localPort());
  // A length of 5 cuts "hello world" to "hello", while 500 and the largest 32-bit integer are
  // limited to the text's own length. A negative length sends nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(say(*osc, std::string("_sets ") + c.length), std::string("_sets ") + c.length);
    EXPECT_EQ(say(*osc, c.text), "");
    // A marker after each text shows that nothing was sent when nothing should be.
    say(*osc, "_sets 3");
    say(*osc, "end");
    // For the case "-3" the marker itself must be the first datagram. In the other cases the text
    // comes first and the marker second.
    EXPECT_EQ(receiveDatagram(server), c.sent.empty() ? "end" : c.sent);
    if (!c.sent.empty()) {
      EXPECT_EQ(receiveDatagram(server), "end");
    }
  }
}

TEST(OscParamObject, CommandsAndTheirTexts) {
  auto osc = makeNamed("OSCparam");
  EXPECT_EQ(say(*osc, "_gets"), "0");
  EXPECT_EQ(say(*osc, "_nonsense"), "_Network:: command not found.");
  // "client" in lower case is not "Client": a server.
  EXPECT_EQ(goOn(*osc, "UDP", "client", 0), "_UDP: successfully created a server.");
  EXPECT_EQ(say(*osc, "x"), "");  // send length 0: nothing sent, nothing fails
  // With a length above 0 the send is really attempted, and a UDP server that has heard from
  // nobody has no address to send to.
  say(*osc, "_sets 1");
  EXPECT_EQ(say(*osc, "x"),
            "_UDP (sending): as server, you must first receive something before you can send "
            "something.");
  say(*osc, "_stop");
  // After the stop the refusal has a different text, which shows that the missing connection is
  // noticed before the missing peer.
  EXPECT_EQ(say(*osc, "x"), "_UDP (sending):: first press 'go' to start the connection.");
  // Twelve steps are more than the range in either direction. The lower end is no parameters with
  // the trigger still there, the upper end eight parameters plus the trigger.
  for (int i = 0; i < 12; ++i)
    say(*osc, "_DWN");
  EXPECT_EQ(osc->controlInCount, 1);
  EXPECT_EQ(osc->controlOutCount, 0);
  for (int i = 0; i < 12; ++i)
    say(*osc, "_UP");
  EXPECT_EQ(osc->controlInCount, 9);
  EXPECT_EQ(osc->controlOutCount, 8);
}

TEST(OscParamObject, NoAutoPullSendsNothing) {
  auto osc = makeNamed("OSCparam");
  const int port = freePort(true);
  goOn(*osc, "UDP", "Server", port);
  // From here on, asking an output no longer fetches packets from the socket, so the datagram sent
  // below must not show up in 300 ms of polling.
  say(*osc, "_noautopull");
  SocketConnection peer(vn::NetSettings{});
  startPeer(peer, Protocol::Udp, true, port);
  const auto packet = bundleOf(vn::OscTags::Tagged, {{0, 0.5f}});
  peer.send(packet.data(), packet.size());
  float value = 0;
  EXPECT_FALSE(pollOutput(*osc, 0, value, 300));
}

// A peer that stops reading fills the socket; frames the socket took in part are finished
// first, so that the peer, reading again, finds every frame whole.
TEST(OscParamObject, FramesStayWholeWhenThePeerStopsReading) {
  SocketConnection server(vn::NetSettings{});
  startPeer(server, Protocol::Tcp, false, 0);
  auto osc = makeNamed("OSCparam");
  for (int i = 0; i < 7; ++i)
    say(*osc, "_UP");
  EXPECT_EQ(goOn(*osc, "TCP", "Client", server.localPort()),
            "_TCP:: successfully created a client.");
  // Waits up to a second for the server to take the connection, so that it can read the frames
  // later on.
  for (int i = 0; i < 200 && !server.isConnected(); ++i)
    sleepMs(5);
  int sent = 0;
  std::string refusal;
  // Each accepted frame carries its own number in all eight parameters. The cap ends the loop if
  // the object should never refuse; the refusal is then empty and the check after the loop fails.
  while (refusal.empty() && sent < 1000000) {
    for (int p = 0; p < 8; ++p)
      osc->kin(float(sent), p);
    refusal = failureText([&] { osc->kin(1, 8); });
    if (refusal.empty()) ++sent;
  }
  EXPECT_EQ(refusal, "OSCparam:: the peer is not reading; the parameters were not sent.");
  OscStreamDecoder decoder;
  int read = 0;
  float last = -1;
  // Rounds without a packet are counted and a packet resets the count, so 200 quiet rounds in a
  // row, about 0.4 seconds, end the reading.
  for (int idle = 0; idle < 200 && read < sent;) {
    float ignored;
    osc->kout(&ignored, 0);  // finishes the partly sent frame
    decoder.receiveFrom(server);
    bool any = false;
    for (auto next = decoder.next(); next != OscStreamDecoder::Next::None; next = decoder.next()) {
      // A frame cut short or mixed with the next would put the decoder out of step, and that shows
      // here as Refused.
      ASSERT_EQ(next, OscStreamDecoder::Next::Packet) << decoder.refusal();
      const auto parsed = NiceParser::parse(decoder.packet().data(), decoder.packet().size());
      ASSERT_EQ(parsed.root().getArgumentCount(), 8u);
      last = parsed.root().getElement(7).getFloat(1);
      ++read;
      any = true;
    }
    idle = any ? 0 : idle + 1;
    if (!any) sleepMs(2);
  }
  EXPECT_EQ(read, sent);
  // Numbering starts at 0, so the last accepted frame holds sent - 1. The comparison is exact
  // because a float holds whole numbers up to 16777216 and the loop stops at 1000000.
  EXPECT_EQ(last, float(sent - 1));
}

TEST(OscParamObject, OscdumpReadsFramedPacketsOverTcp) {
  const int port = freePort(false);
  PeerProcess dump({"oscdump", "-L", "osc.tcp://:" + std::to_string(port)});
  // A TCP client needs a listener at the moment it starts, unlike the UDP test above, which can
  // simply repeat its datagrams.
  ASSERT_TRUE(test::net::waitForTcpPort(port, 5000));
  auto osc = makeNamed("OSCparam");
  EXPECT_EQ(goOn(*osc, "TCP", "Client", port), "_TCP:: successfully created a client.");
  // Each trigger sends its own frame, with 0.5, 1.5 and 2.5. oscdump can print all three in order
  // only if it finds the frame boundaries in the stream.
  for (int i = 0; i < 3; ++i) {
    osc->kin(0.5f + float(i), 0);
    osc->kin(1, 1);
  }
  const std::string seen = dump.readUntil("/vek/param if 0 2.500000", 5000);
  const auto first = seen.find("/vek/param if 0 0.500000");
  const auto second = seen.find("/vek/param if 0 1.500000");
  const auto third = seen.find("/vek/param if 0 2.500000");
  ASSERT_NE(third, std::string::npos) << seen;
  EXPECT_LT(first, second) << seen;
  EXPECT_LT(second, third) << seen;
}

TEST(OscParamObject, APeerThatClosesIsReportedOnce) {
  SocketConnection server(vn::NetSettings{});
  startPeer(server, Protocol::Tcp, false, 0);
  auto osc = makeNamed("OSCparam");
  goOn(*osc, "TCP", "Client", server.localPort());
  // The connection must be accepted before the stop, so that the object sees an established
  // connection being closed.
  for (int i = 0; i < 200 && !server.isConnected(); ++i)
    sleepMs(5);
  server.stop();
  std::string failure;
  float value;
  for (int i = 0; i < 1000 && failure.empty(); ++i, sleepMs(2))
    failure = failureText([&] { osc->kout(&value, 0); });
  EXPECT_EQ(failure, "TCP (receiving):: socket not started yet.");
  // The first report uses up the event: the next poll is quiet, so a patch that keeps polling is
  // not flooded with the same message.
  EXPECT_EQ(failureText([&] { osc->kout(&value, 0); }), "");
}

// --- HTTParam and mailVek --------------------------------------------------------------------

// A scripted HTTP server (tests/net/http_scripted_server.py) answering with `reply`.
struct ScriptedServer {
  // Members are initialised in the order of their declaration: the directory, the file name, then
  // the process. The comma expression writes the reply file before python starts, so the script
  // finds it complete.
  ScriptedServer(const std::string& mode, const std::string& reply)
      : replyFile(dir.file("reply")),
        process((test::net::writeFile(replyFile, reply),
                 std::vector<std::string>{"/usr/bin/python3",
                                          VEK_SOURCE_DIR "/tests/net/http_scripted_server.py", mode,
                                          replyFile})) {
    // The script prints its port as "PORT n" once it has one. Waiting for that line also means
    // that the address is not used too early.
    const std::string head = process.readUntil("\n", 5000);
    port = std::atoi(head.substr(head.find("PORT ") + 5).c_str());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // Declared before the process, so it is destroyed after it: the directory outlives the process
  // object that uses the file.
  test::net::TempDir dir;
  std::string replyFile;
  PeerProcess process;
  int port = 0;
};

vn::PatchServerSettings serversAt(const std::string& address) {
  vn::PatchServerSettings settings;
  settings.httParamServer = settings.mailVekServer = address;
  settings.supportAddress = "help@example.org";
  return settings;
}

// Polls every output until the request has ended: the values sent, and any failure.
std::vector<std::pair<int, float>> collect(PatchObject& object, std::string& failure,
                                           int waitMs = 3000) {
  // `failure` must be empty on entry, since it is never cleared and a text left in it would end
  // the loop after one pass. A pass always finishes over all outputs before the loop stops, so the
  // result is ordered by output number.
  std::vector<std::pair<int, float>> sent;
  for (int i = 0; i < waitMs / 5; ++i, sleepMs(5)) {
    for (int port = 0; port < object.controlOutCount; ++port) {
      float value = 0;
      bool got = false;
      const std::string text = failureText([&] { got = object.kout(&value, port); });
      if (!text.empty()) failure = text;
      if (got) sent.emplace_back(port, value);
    }
    if (!failure.empty() || !sent.empty()) break;  // a reply's values come out together
  }
  return sent;
}

TEST(HttParamObject, SendsTheChangedValuesAndReadsACrLfReply) {
  ScriptedServer server("reply",
                        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nHi there Vek\r\n"
                        "o3=0.25\r\no1\r\nx9=4\r\no0=-2.5\r\nend\r\no2=7\r\n");
  vn::HttParam object(serversAt(server.address()));
  for (int i = 0; i < 3; ++i)
    say(object, "_UP");  // 5 inputs: values 0..3 and the trigger
  // Input 1 is left alone and input 2 is set twice, so the request must name i0 and i2 only, with
  // 0.75 as the last value of input 2.
  object.kin(0.5f, 0);
  object.kin(0.1f, 2);
  object.kin(0.75f, 2);
  const uint32_t before = monotonicMs();
  EXPECT_FALSE(object.kin(1, 4));
  EXPECT_LT(monotonicMs() - before, 100u);  // the request runs on the worker
  std::string failure;
  auto sent = collect(object, failure);
  EXPECT_EQ(failure, "");
  // "o1" has no value and "x9" is not an output, so both lines are passed over, and "o2=7" comes
  // after "end". Output 0 comes first because collect asks the outputs in order, though the reply
  // names o3 earlier.
  EXPECT_EQ(sent, (std::vector<std::pair<int, float>>{{0, -2.5f}, {3, 0.25f}}));
  const std::string seen = server.process.readUntil("> Accept-Encoding", 3000);
  EXPECT_NE(seen.find("> GET /vek/HTTParam.php?i0=0.500000&i2=0.750000& HTTP/1.1"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("> Host: " + server.address()), std::string::npos) << seen;
  EXPECT_NE(seen.find("> User-Agent: Mozilla/3.0 (compatible; Vek)"), std::string::npos);
}

TEST(HttParamObject, ABareRequestAndTheServerSetByAText) {
  ScriptedServer server("reply", "HTTP/1.0 200 OK\n\nHi there Vek\no0=1\n");
  vn::HttParam object(serversAt("127.0.0.1:1"));
  // The whole text becomes address and path. The space turns into %20 and the line break into %0A,
  // so "X: y" stays part of the path and does not become a header line.
  EXPECT_EQ(say(object, "http://" + server.address() + "/other path.php\nX: y"), "");
  // A refused address leaves the earlier one in place: the trigger below still reaches the
  // scripted server.
  EXPECT_EQ(say(object, "http://nohost"), "_HTTParam:: this is not a valid address.");
  // Nothing was changed, so the request carries no "?" and no values. The reply has bare line
  // feeds and no "end" line, and is read all the same.
  object.kin(1, 1);
  std::string failure;
  EXPECT_EQ(collect(object, failure), (std::vector<std::pair<int, float>>{{0, 1.0f}}));
  EXPECT_EQ(failure, "");
  const std::string seen = server.process.readUntil("> Accept-Encoding", 3000);
  EXPECT_NE(seen.find("> GET /other%20path.php%0AX:%20y HTTP/1.1"), std::string::npos) << seen;
}

// An object used only to send is never asked for its outputs: every trigger still requests.
TEST(HttParamObject, EveryTriggerRequestsWhenNoOutputIsAsked) {
  ScriptedServer server("reply", "HTTP/1.0 200 OK\n\nHi there Vek\nend\n");
  vn::HttParam object(serversAt(server.address()));
  for (float value : {1.0f, 2.0f, 3.0f}) {
    object.kin(value, 0);
    std::string failure;
    // The trigger is repeated until the server has printed this value, because a single one may
    // fall into a request still under way. No output is asked at any point.
    for (int i = 0; i < 1000; ++i, sleepMs(5)) {
      failure = failureText([&] { object.kin(1, 1); });
      const std::string wanted = "i0=" + std::to_string(value);
      if (server.process.readUntil(wanted, 5).find(wanted) != std::string::npos) break;
    }
    EXPECT_EQ(failure, "");
  }
  const std::string seen = server.process.output();
  EXPECT_LT(seen.find("i0=1.000000"), seen.find("i0=2.000000")) << seen;
  EXPECT_LT(seen.find("i0=2.000000"), seen.find("i0=3.000000")) << seen;
  // A missing last value would give npos and satisfy the comparison above, so its presence is
  // checked separately.
  EXPECT_NE(seen.find("i0=3.000000"), std::string::npos) << seen;
}

// A trigger while a request is under way is kept: its changes go with the next request.
TEST(HttParamObject, ATriggerDuringARequestIsServedAfterIt) {
  ScriptedServer server("reply", "HTTP/1.0 200 OK\n\nHi there Vek\no0=5\nend\n");
  vn::HttParam object(serversAt(server.address()));
  object.kin(1, 0);
  object.kin(1, 1);
  // Set right after the first trigger, without waiting for its reply. The second trigger must
  // neither be lost nor change the request already started.
  object.kin(2, 0);
  object.kin(1, 1);
  std::string failure;
  // Each request brings its own o0=5, so two rounds of collecting show that two requests were
  // answered.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(collect(object, failure), (std::vector<std::pair<int, float>>{{0, 5.0f}}));
  EXPECT_EQ(failure, "");
  const std::string seen = server.process.readUntil("i0=2.000000", 3000);
  EXPECT_LT(seen.find("i0=1.000000"), seen.find("i0=2.000000")) << seen;
  EXPECT_NE(seen.find("i0=2.000000"), std::string::npos) << seen;
}

// Deleting the object while its server keeps silent ends the request instead of waiting.
TEST(HttParamObject, DeletingTheObjectDuringARequestCancelsIt) {
  ScriptedServer server("silent", "-");
  auto object = std::make_unique<vn::HttParam>(serversAt(server.address()));
  object->kin(1, 1);
  // Waits until the request has reached the server, so the worker is waiting for a reply when the
  // object is deleted.
  server.process.readUntil("> GET", 3000);
  const uint32_t before = monotonicMs();
  object.reset();
  // Without the cancel the worker would wait out the whole reply time limit.
  EXPECT_LT(monotonicMs() - before, vn::HttParam::kReplyTimeLimitMs / 2);
}

TEST(HttParamObject, FailuresEndTheRequestWithTheirTexts) {
  struct Case {
    const char* mode;
    const char* reply;
    const char* failure;
  } cases[] = {
      // The reply ends without the greeting.
      {"reply", "HTTP/1.1 200 OK\r\n\r\nno greeting here\r\n",
       "HTTParam:: could not communicate with the server."},
      // The server says nothing and keeps the connection: the time limit ends it.
      {"silent", "-", "HTTParam:: could not communicate with the server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedServer server(c.mode, c.reply);
    vn::HttParam object(serversAt(server.address()));
    object.kin(1, 1);
    std::string failure;
    // The wait outlasts the object's own time limit by two seconds, so the silent server's failure
    // arrives within it. No output may have sent a value.
    EXPECT_TRUE(collect(object, failure, int(vn::HttParam::kReplyTimeLimitMs) + 2000).empty());
    EXPECT_EQ(failure, c.failure);
  }
  // The port was free a moment ago and nobody listens there, so connecting already fails, with a
  // text of its own.
  vn::HttParam refused(serversAt("127.0.0.1:" + std::to_string(freePort(false))));
  refused.kin(1, 1);
  std::string failure;
  collect(refused, failure, 1000);
  EXPECT_EQ(failure, "HTTParam: could not create a connection.");
}

TEST(MailVekObject, TheMessageIsSubstitutedAndEncoded) {
  ScriptedServer server("reply", "HTTP/1.1 200 OK\r\n\r\n");
  vn::MailVek object(serversAt(server.address()));
  EXPECT_EQ(say(object, "hi there\nA&B #1 50% 'x'?"), "");
  const std::string seen = server.process.readUntil("> Accept-Encoding", 3000);
  // Spaces become "_" and line breaks "~", while the other special characters are percent-encoded.
  // A quote inside the message turns into %27, so it cannot be mistaken for the quotes that
  // enclose it.
  EXPECT_NE(seen.find("> GET /vek/mailVek.php?ms='hi_there~A%26B_%231_50%25_%27x%27%3F' HTTP/1.1"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("> Host: " + server.address()), std::string::npos) << seen;
  vn::MailVek refused(serversAt("127.0.0.1:" + std::to_string(freePort(false))));
  // Unlike HttParam, this object reports a failed connection in the reply to the text itself, so
  // nothing has to be polled.
  EXPECT_EQ(say(refused, "hello"), "_mailVek: could not create a connection.");
  EXPECT_EQ(say(refused, "_UP"), "");  // a step, not a message
  EXPECT_EQ(say(refused, "_DWN"), "");
}

}  // namespace
}  // namespace vek::test

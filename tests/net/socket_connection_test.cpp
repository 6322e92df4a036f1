/*
 * Runs SocketConnection over loopback as UDP and TCP, client and server, against socat processes
 * or a second SocketConnection. Since start() throws success and failure alike, tests compare its
 * text through startText(), while failureOf() catches the text of calls that may also return
 * normally. Servers mostly start on port 0, so their port is read with localPort() after the start
 * and put into the peer's address. A TCP server accepts its client in the background, which is why
 * tests wait for isConnected() before they use the connection. Incoming data is polled with a time
 * limit.
 */
#include "net/socket_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "engine/failure.h"
#include "platform/clock.h"
#include "tests/net/net_peers.h"

namespace vek::net {
namespace {

using test::net::freePort;
using test::net::PeerProcess;

// start() always throws: the text is the outcome.
std::string startText(SocketConnection& connection) {
  try {
    connection.start();
  } catch (const Failure& failure) {
    return failure.text();
  }
  // Matches none of the expected texts, so a start() that returns normally fails the comparison.
  return "(start returned)";
}

template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const Failure& failure) {
    return failure.text();
  }
  // An empty string means that nothing was thrown; a test that only needs some failure compares
  // against it.
  return "";
}

NetSettings anyPeer() {
  return NetSettings{};
}

// Also used on connections that were started before; the tests then call start() again to apply
// the new values.
SocketConnection& configure(SocketConnection& c, Protocol protocol, bool client,
                            const std::string& host, int port) {
  c.setProtocol(protocol);
  c.setClient(client);
  c.setHost(host);
  c.setPort(port);
  return c;
}

constexpr const char* kUdpClientStarted = "UDP: successfully created a client.";
constexpr const char* kUdpServerStarted = "UDP: successfully created a server.";
constexpr const char* kTcpServerStarted =
    "TCP:: successfully started the server waiting for a connection...";
constexpr const char* kTcpClientStarted = "TCP:: successfully created a client.";

// Receives on a polling owner's terms: a few tries until something arrives.
int receiveWithin(SocketConnection& c, char* buffer, std::size_t capacity, int timeoutMs) {
  // Subtracting unsigned times gives the right span even if the millisecond counter wraps in
  // between.
  const uint32_t start = monotonicMs();
  for (;;) {
    int n = 0;
    try {
      n = c.receive(buffer, capacity);
    } catch (const Failure&) {
      // An empty TCP socket throws while an idle UDP socket returns 0; both are treated as nothing
      // yet. A closed TCP peer also gives 0, so this helper can't tell a close from silence.
      n = 0;
    }
    // The time is checked after the receive, so even a zero limit gets one try.
    if (n > 0 || int(monotonicMs() - start) > timeoutMs) return n;
    sleepMs(2);
  }
}

bool waitConnected(SocketConnection& c, int timeoutMs) {
  const uint32_t start = monotonicMs();
  while (!c.isConnected()) {
    if (int(monotonicMs() - start) > timeoutMs) return false;
    sleepMs(2);
  }
  return true;
}

TEST(SocketStart, EveryOutcomeIsThrownAsItsText) {
  // A listening peer for the TCP client's success case.
  SocketConnection listener(anyPeer());
  configure(listener, Protocol::Tcp, false, "", 0);
  ASSERT_EQ(startText(listener), kTcpServerStarted);
  const int listening = listener.localPort();
  ASSERT_GT(listening, 0);

  // Ports in use, for the bind failures (the listener above closes its port once it accepted).
  SocketConnection tcpHolder(anyPeer());
  configure(tcpHolder, Protocol::Tcp, false, "", 0);
  ASSERT_EQ(startText(tcpHolder), kTcpServerStarted);
  SocketConnection udpHolder(anyPeer());
  configure(udpHolder, Protocol::Udp, false, "", 0);
  ASSERT_EQ(startText(udpHolder), kUdpServerStarted);

  // The bind address can't be parsed as an IP address, which brings out the bind failure of both
  // protocols without a port being in use.
  SocketConnection badBind(NetSettings{"not-an-address", {}});

  // One start and the exact text it must throw. The UDP client rows succeed with no listener on
  // port 9, because creating a UDP client involves no handshake. The listener can serve just one
  // row, as it takes a single client per start.
  struct Case {
    Protocol protocol;
    bool client;
    std::string host;
    int port;
    std::string expected;
  };
  // "bad..host" fails inside the resolver itself: no name server is ever asked.
  const Case cases[] = {
      {Protocol::Udp, true, "127.0.0.1", 9, kUdpClientStarted},
      {Protocol::Udp, true, "localhost", 9, kUdpClientStarted},
      {Protocol::Udp, false, "", 0, kUdpServerStarted},
      {Protocol::Tcp, false, "", 0, kTcpServerStarted},
      {Protocol::Tcp, true, "127.0.0.1", listening, kTcpClientStarted},
      {Protocol::Udp, true, "bad..host", 9, "UDP: Unknown host"},
      {Protocol::Tcp, true, "bad..host", 80, "Socket: unknown host (bad..host)!"},
      {Protocol::Udp, false, "", udpHolder.localPort(),
       "UDP: could not bind to the socket (as server)"},
      {Protocol::Tcp, false, "", tcpHolder.localPort(), "Socket: Couldn't bind socket!"},
      {Protocol::Tcp, true, "127.0.0.1", freePort(false),
       "Socket: Couldn't connect to socket server!"},
  };
  // A fresh connection per case keeps one outcome from affecting the next. The holders stay
  // started meanwhile, so their ports remain taken for the bind rows.
  for (const auto& c : cases) {
    SocketConnection connection(anyPeer());
    configure(connection, c.protocol, c.client, c.host, c.port);
    EXPECT_EQ(startText(connection), c.expected) << c.host << ":" << c.port;
  }
  configure(badBind, Protocol::Udp, false, "", 0);
  EXPECT_EQ(startText(badBind), "UDP: could not bind to the socket (as server)");
  configure(badBind, Protocol::Tcp, false, "", 0);
  EXPECT_EQ(startText(badBind), "Socket: Couldn't bind socket!");
}

TEST(SocketStart, HostCarriesItsPort) {
  SocketConnection listener(anyPeer());
  configure(listener, Protocol::Tcp, false, "", 0);
  ASSERT_EQ(startText(listener), kTcpServerStarted);
  SocketConnection client(anyPeer());
  // The port setting is 1, yet the connect must reach the listener: a port written in the host
  // string wins over setPort().
  configure(client, Protocol::Tcp, true, "127.0.0.1:" + std::to_string(listener.localPort()), 1);
  EXPECT_EQ(startText(client), kTcpClientStarted);
  ASSERT_EQ(startText(listener), kTcpServerStarted);  // one client per start
  // The port is read anew because the listener was restarted on port 0 and may have been given a
  // different one.
  configure(client, Protocol::Tcp, true, "localhost:" + std::to_string(listener.localPort()), 1);
  EXPECT_EQ(startText(client), kTcpClientStarted);
}

TEST(SocketUnstarted, SendsAndReceivesFailWithTheirTexts) {
  // No protocol is set before the calls, so the TCP texts also show that TCP is the default.
  SocketConnection tcp(anyPeer());
  char buffer[16];
  EXPECT_EQ(failureOf([&] { tcp.send("x", 1); }), "TCP (sending):: socket not started yet.");
  EXPECT_EQ(failureOf([&] { tcp.receive(buffer, sizeof buffer); }),
            "TCP (receiving):: socket not started yet.");
  // Without a connection, peek() and readLine() answer with a return value where send() and
  // receive() throw. The 0 from readLine() is the same value an empty line gives.
  EXPECT_EQ(tcp.peek(buffer, sizeof buffer), -1);
  EXPECT_EQ(tcp.readLine(buffer, sizeof buffer, 10), 0);

  SocketConnection udp(anyPeer());
  configure(udp, Protocol::Udp, true, "127.0.0.1", 9);
  EXPECT_EQ(startText(udp), kUdpClientStarted);
  // Stopping after a successful start must bring back the not-started failures; the settings are
  // kept, so the texts are the UDP ones.
  udp.stop();
  EXPECT_EQ(failureOf([&] { udp.send("x", 1); }),
            "UDP (sending):: first press 'go' to start the connection.");
  EXPECT_EQ(failureOf([&] { udp.receive(buffer, sizeof buffer); }),
            "UDP (receiving): first press 'go' to start the connection.");
  EXPECT_EQ(failureOf([&] { udp.peek(buffer, sizeof buffer); }),
            "Warning: I can only peak in TCP messages!");
  EXPECT_EQ(failureOf([&] { udp.readLine(buffer, sizeof buffer); }),
            "Warning: I can only read lines in TCP messages!");
}

TEST(UdpServer, AnswersOnlyAfterItHasHeardFromAPeer) {
  SocketConnection server(anyPeer());
  configure(server, Protocol::Udp, false, "", 0);
  ASSERT_EQ(startText(server), kUdpServerStarted);
  // A UDP server has no destination of its own: it replies to the peer it has heard from, so this
  // early send must fail.
  EXPECT_EQ(failureOf([&] { server.send("early", 5); }),
            "UDP (sending): as server, you must first receive something before you can send "
            "something.");

  // socat sends its input as one datagram and prints what comes back.
  PeerProcess peer(
      {"socat", "-t", "5", "-", "UDP:127.0.0.1:" + std::to_string(server.localPort())});
  peer.write("hello server");
  char buffer[64];
  const int n = receiveWithin(server, buffer, sizeof buffer, 3000);
  ASSERT_EQ(n, 12);
  // The buffer was never initialised, so this comparison relies on receive() putting a zero byte
  // after the 12 bytes it returned.
  EXPECT_STREQ(buffer, "hello server");
  server.send("reply", 5);
  EXPECT_NE(peer.readUntil("reply", 3000).find("reply"), std::string::npos);
}

TEST(UdpClient, ReceivesNothingUntilItHasSent) {
  const int port = freePort(true);
  PeerProcess peer(
      {"socat", "-u", "UDP-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1", "STDOUT"});
  SocketConnection client(anyPeer());
  configure(client, Protocol::Udp, true, "127.0.0.1", port);
  ASSERT_EQ(startText(client), kUdpClientStarted);
  char buffer[64];
  // Before the first send, a UDP client's receive() must return 0 and not throw; an exception here
  // would end the test.
  EXPECT_EQ(client.receive(buffer, sizeof buffer), 0);
  // socat may still be binding: send until it has printed the datagram.
  std::string seen;
  for (int i = 0; i < 100 && seen.find("ping") == std::string::npos; ++i) {
    client.send("ping", 4);
    seen = peer.readUntil("ping", 30);
  }
  EXPECT_NE(seen.find("ping"), std::string::npos);
}

TEST(UdpServer, NeverAdoptsAPeerOutsideTheAllowedList) {
  NetSettings onlySecondLoopback;
  onlySecondLoopback.allowedPeers = {"127.0.0.2"};
  SocketConnection server(onlySecondLoopback);
  configure(server, Protocol::Udp, false, "", 0);
  ASSERT_EQ(startText(server), kUdpServerStarted);
  const std::string target = "UDP:127.0.0.1:" + std::to_string(server.localPort());

  PeerProcess stranger({"socat", "-u", "-", target + ",bind=127.0.0.1"});
  stranger.write("stranger");
  stranger.closeInput();
  // Once the stranger has exited, its datagram has been sent. The 0 below then means that the
  // server dropped it, not that it was still to come.
  stranger.wait(3000);
  char buffer[64];
  EXPECT_EQ(receiveWithin(server, buffer, sizeof buffer, 300), 0);
  EXPECT_NE(failureOf([&] { server.send("x", 1); }), "");  // still no peer

  PeerProcess friendPeer({"socat", "-t", "5", "-", target + ",bind=127.0.0.2"});
  friendPeer.write("friend");
  ASSERT_EQ(receiveWithin(server, buffer, sizeof buffer, 3000), 6);
  EXPECT_STREQ(buffer, "friend");
  // This reply reaches the friend only if the server took its address as the peer and the stranger
  // left no trace.
  server.send("welcome", 7);
  EXPECT_NE(friendPeer.readUntil("welcome", 3000).find("welcome"), std::string::npos);
}

TEST(TcpServer, ServesOneClientPerStart) {
  SocketConnection server(anyPeer());
  configure(server, Protocol::Tcp, false, "", 0);
  ASSERT_EQ(startText(server), kTcpServerStarted);
  const int port = server.localPort();
  // Started but without a client yet, the server gives the same text as a socket that was never
  // started.
  EXPECT_EQ(failureOf([&] { server.send("x", 1); }), "TCP (sending):: socket not started yet.");

  SocketConnection first(anyPeer());
  configure(first, Protocol::Tcp, true, "127.0.0.1", port);
  ASSERT_EQ(startText(first), kTcpClientStarted);
  // The listening port closes only after the accept. Without this wait the second client might
  // still get its connection and the refusal below would be a matter of timing.
  ASSERT_TRUE(waitConnected(server, 3000));
  SocketConnection second(anyPeer());
  configure(second, Protocol::Tcp, true, "127.0.0.1", port);
  EXPECT_EQ(startText(second), "Socket: Couldn't connect to socket server!");

  first.send("abc", 3);
  char buffer[16];
  ASSERT_EQ(receiveWithin(server, buffer, sizeof buffer, 3000), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  server.send("xyz", 3);
  ASSERT_EQ(receiveWithin(first, buffer, sizeof buffer, 3000), 3);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  // The connection is up here; a TCP receive() with no data waiting throws the same text as an
  // unstarted one. A return of 0 is thereby left to mean that the peer has closed.
  EXPECT_EQ(failureOf([&] { first.receive(buffer, sizeof buffer); }),
            "TCP (receiving):: socket not started yet.");  // empty socket

  first.stop();
  // Starts at -1 so that only a real return of 0 can end the loop early. A throw leaves the value
  // alone and costs a 5 ms pause, which gives the close about 1.5 seconds to arrive.
  int closed = -1;
  for (int i = 0; i < 300 && closed != 0; ++i) {
    try {
      closed = server.receive(buffer, sizeof buffer);
    } catch (const Failure&) {
      sleepMs(5);  // nothing there yet
    }
  }
  EXPECT_EQ(closed, 0);  // the peer has closed

  ASSERT_EQ(startText(server), kTcpServerStarted);  // a new start serves the next client
  // Reuses the client that was refused earlier: a failed start must not stop the same object from
  // connecting later.
  configure(second, Protocol::Tcp, true, "127.0.0.1", server.localPort());
  EXPECT_EQ(startText(second), kTcpClientStarted);
  EXPECT_TRUE(waitConnected(server, 3000));
}

TEST(TcpServer, StopEndsAWaitingAcceptWorker) {
  // Repeated rounds let stop() meet the accept worker at different stages, from barely begun to
  // already waiting.
  for (int i = 0; i < 20; ++i) {
    SocketConnection server(anyPeer());
    configure(server, Protocol::Tcp, false, "", 0);
    ASSERT_EQ(startText(server), kTcpServerStarted);
    const uint32_t before = monotonicMs();
    server.stop();
    // No client ever comes, so a stop() that merely waited for the accept to finish would hang
    // instead of staying under a second.
    EXPECT_LT(monotonicMs() - before, 1000u);
  }
}

TEST(TcpServer, RefusesClientsOutsideTheAllowedList) {
  NetSettings onlySecondLoopback;
  onlySecondLoopback.allowedPeers = {"127.0.0.2"};
  SocketConnection server(onlySecondLoopback);
  configure(server, Protocol::Tcp, false, "", 0);
  ASSERT_EQ(startText(server), kTcpServerStarted);
  const std::string target = "TCP:127.0.0.1:" + std::to_string(server.localPort());
  PeerProcess stranger({"socat", "-u", "-", target + ",bind=127.0.0.1"});
  stranger.write("stranger\n");
  stranger.closeInput();
  stranger.wait(3000);
  // Gives the server time to handle the stranger's connection, since checking at once could pass
  // before it was even looked at.
  sleepMs(100);
  EXPECT_FALSE(server.isConnected());

  // The server isn't restarted here: a refused client must not use up the one client that a start
  // serves.
  PeerProcess friendPeer({"socat", "-u", "-", target + ",bind=127.0.0.2"});
  friendPeer.write("friend\n");
  ASSERT_TRUE(waitConnected(server, 3000));
  char line[64];
  EXPECT_EQ(server.readLine(line, sizeof line, 3000), 6);
  EXPECT_STREQ(line, "friend");
}

TEST(NetSettings, ComeFromTheEnvironment) {
  setenv("VEK_NET_BIND_ADDRESS", " 127.0.0.1 ", 1);
  // Four fields give three entries: the blank before ::1 is trimmed and the empty field between
  // the two commas is dropped.
  setenv("VEK_NET_ALLOWED_PEERS", "127.0.0.1, ::1,,10.0.0.7", 1);
  const NetSettings settings = NetSettings::fromEnvironment();
  // Cleared before the checks, so that the second fromEnvironment() call sees the defaults and no
  // later test in this process inherits the values.
  unsetenv("VEK_NET_BIND_ADDRESS");
  unsetenv("VEK_NET_ALLOWED_PEERS");
  EXPECT_EQ(settings.bindAddress, "127.0.0.1");
  EXPECT_EQ(settings.allowedPeers, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.7"}));
  const NetSettings defaults = NetSettings::fromEnvironment();
  EXPECT_EQ(defaults.bindAddress, "0.0.0.0");
  EXPECT_TRUE(defaults.allowedPeers.empty());
}

TEST(NetSettings, BindAddressLimitsWhereServersListen) {
  SocketConnection server(NetSettings{"127.0.0.2", {}});
  configure(server, Protocol::Tcp, false, "", 0);
  ASSERT_EQ(startText(server), kTcpServerStarted);
  SocketConnection client(anyPeer());
  configure(client, Protocol::Tcp, true, "127.0.0.1", server.localPort());
  EXPECT_EQ(startText(client), "Socket: Couldn't connect to socket server!");
  configure(client, Protocol::Tcp, true, "127.0.0.2", server.localPort());
  EXPECT_EQ(startText(client), kTcpClientStarted);
}

// A raw TCP peer (socat) that sends `bytes`, then either closes or keeps the line open.
struct LinePeer {
  // The server has to listen before socat is launched, because its port goes into the command; the
  // peer is therefore null at first. The results of the start and the wait are not checked, so a
  // failed setup shows in the test's first read.
  LinePeer(const std::string& bytes, bool keepOpen) : server(NetSettings{}), peer(nullptr) {
    configure(server, Protocol::Tcp, false, "", 0);
    startText(server);
    peer = std::make_unique<PeerProcess>(std::vector<std::string>{
        "socat", "-u", "-", "TCP:127.0.0.1:" + std::to_string(server.localPort())});
    peer->write(bytes);
    // With its input closed, socat sends what it has and ends the connection, which the server
    // reads as end of input. Left open, an unfinished line stays unfinished.
    if (!keepOpen) peer->closeInput();
    waitConnected(server, 3000);
  }
  // Declared before the peer, hence destroyed after it: the socat process object goes first, then
  // the server.
  SocketConnection server;
  std::unique_ptr<PeerProcess> peer;
};

TEST(ReadLine, CutsLinesAndLeavesWhatFollows) {
  LinePeer p("first\r\nsecond\n\nthird without end", false);
  char line[1024];
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 6);
  EXPECT_STREQ(line, "first\r");  // the carriage return stays
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 6);
  EXPECT_STREQ(line, "second");
  // An empty line returns 0 and an empty string, so it stays distinct from kNoLine, which reports
  // that there is no line to give.
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 17);  // end of input ends the line
  EXPECT_STREQ(line, "third without end");
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), SocketConnection::kNoLine);
  // Asking again after the end must give the same answer, so a reading loop can rely on it.
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), SocketConnection::kNoLine);
}

TEST(ReadLine, TruncatesLongLinesAndDropsTheirRest) {
  const std::string longLine(5000, 'a');
  LinePeer p(longLine + "\nnext\n" + std::string(1023, 'b') + "\n" + std::string(1024, 'c') + "\n",
             false);
  char line[1024];
  // A 1024-byte buffer holds 1023 characters and the closing zero. The other 3977 of the 5000 are
  // thrown away up to the line feed, so the next call starts at "next".
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 1023);
  EXPECT_EQ(std::string(line), std::string(1023, 'a'));
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 4);
  EXPECT_STREQ(line, "next");
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 1023);  // fits exactly
  EXPECT_EQ(std::string(line), std::string(1023, 'b'));
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 1023);  // one byte too many
  // The 1024th 'c' was dropped with its line; had it been kept, this call would return a line of
  // one character.
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), SocketConnection::kNoLine);
}

TEST(ReadLine, GivesUpAfterItsTimeLimit) {
  // The connection must stay open: a close would end the line and return its 16 characters, as end
  // of input does for an unfinished last line.
  LinePeer p("no line feed yet", true);
  char line[1024];
  const uint32_t before = monotonicMs();
  EXPECT_EQ(p.server.readLine(line, sizeof line, 200), SocketConnection::kNoLine);
  // Allows 10 ms less than the limit of 200, to leave room for clock rounding.
  EXPECT_GE(monotonicMs() - before, 190u);
  p.peer->write(" - now\n");
  // The 16 characters read before the timeout are kept in the connection and joined with the 6 of
  // " - now", hence 22.
  EXPECT_EQ(p.server.readLine(line, sizeof line, 3000), 22);  // nothing was lost
  EXPECT_STREQ(line, "no line feed yet - now");
}

TEST(ReadLine, ReceiveAndPeekSeeWhatALineLeftBehind) {
  LinePeer p("line\nrest", true);
  char line[1024];
  ASSERT_EQ(p.server.readLine(line, sizeof line, 3000), 4);
  // The rest may arrive in the same piece as the line: it must still be there.
  char buffer[16] = {};
  int peeked = -1;
  // Peeking removes nothing, so each try sees the text from its start and the count grows to 4
  // even if "rest" arrives in pieces. Stops after about 1.5 seconds.
  for (int i = 0; i < 300 && peeked < 4; ++i, sleepMs(5))
    peeked = p.server.peek(buffer, 16);
  ASSERT_EQ(peeked, 4);
  EXPECT_EQ(std::string(buffer, 4), "rest");
  // The same four bytes must come out again: receive() has to hand over what readLine() had
  // already buffered and peek() only looked at.
  ASSERT_EQ(p.server.receive(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "rest");
}

}  // namespace
}  // namespace vek::net

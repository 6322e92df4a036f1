// Downloads from real servers on 127.0.0.1: python's http.server (HTTP/1.0), nginx (HTTP/1.1
// keep-alive, chunked, redirects, HTTPS with a certificate made for the test) and a scripted
// peer for the replies that go wrong.
#include "net/http_download.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/clock.h"
#include "tests/net/net_peers.h"

namespace vek::net {
namespace {

using test::net::fileExists;
using test::net::Nginx;
using test::net::PeerProcess;
using test::net::readFile;
using test::net::TempDir;
using test::net::writeFile;

constexpr const char* kPython = "/usr/bin/python3";

// The seed fixes the sequence, so a failing comparison fails the same way on the next run. Each
// draw keeps its low eight bits, so zero bytes and line ends turn up in the body too and a
// transfer that treated it as text would show.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, 0);
  for (auto& b : bytes)
    b = char(random());
  return bytes;
}

// Reads "PORT n" from a peer that chose its own port.
int portOf(PeerProcess& peer, const std::string& marker) {
  // The marker is the text just before the number: with "PORT " and the output "PORT 40123" the
  // parse starts five characters in and gives 40123. Python's http.server puts its number behind "
  // port ", and atoi stops at the blank after it.
  const std::string out = peer.readUntil("\n", 5000);
  const auto at = out.find(marker);
  // 0 stands for failure, since no peer can be reached on port 0. Callers assert a port above 0
  // before they build an address from it.
  if (at == std::string::npos) return 0;
  return std::atoi(out.c_str() + at + marker.size());
}

// The stall limit of 1000 ms is what the reply table below quotes as "_nothing arrived for 1 s",
// so the two change together. Fields not set here keep the defaults of HttpOptions.
HttpOptions quick() {
  HttpOptions options;
  options.connectTimeLimitMs = 3000;
  options.stallTimeLimitMs = 1000;
  return options;
}

TEST(SafeUrl, EncodesWhatMayNotGoRawAndRefusesBadHosts) {
  // A percent sign stays when two hex digits follow and is encoded otherwise: in "/100%25/50%" the
  // first remains %25 and the last one becomes %25. Bytes outside ASCII are encoded one by one, so
  // c3 a9 gives %C3%A9. The same line break that is encoded in a path makes the address refused
  // when it stands in the host, as does a user name, an empty port or one above 65535.
  const struct {
    const char* url;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"http://example.org/my file.wav", "http://example.org/my%20file.wav"},
      {"HTTPS://example.org:8443/a?b=c", "https://example.org:8443/a?b=c"},
      {"http://example.org/x\r\nX-Injected: 1", "http://example.org/x%0D%0AX-Injected:%201"},
      {"http://example.org/caf\xc3\xa9", "http://example.org/caf%C3%A9"},
      {"http://example.org/100%25/50%", "http://example.org/100%25/50%25"},
      {"http://example.org/<tag>|{x}", "http://example.org/%3Ctag%3E%7C%7Bx%7D"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"ftp://example.org/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"http:///x", nullptr},
      {"http://user@example.org/x", nullptr},
      {"http://exa mple.org/x", nullptr},
      {"http://example.org\r\n/x", nullptr},
      {"http://example.org:99999/x", nullptr},
      {"http://example.org:/x", nullptr},
  };
  for (const auto& c : cases) {
    const auto safe = safeUrl(c.url);
    if (c.expected) {
      ASSERT_TRUE(safe.has_value()) << c.url;
      EXPECT_EQ(*safe, c.expected);
    } else {
      EXPECT_FALSE(safe.has_value()) << c.url << " -> " << safe.value_or("");
    }
  }
  // Whatever comes in, what goes out has no byte a request line cannot carry.
  std::mt19937 random(11);
  // The host is fixed and valid and only the path is random, so a refusal here is a failure as
  // well. The seed lets a failing round be repeated.
  for (int round = 0; round < 2000; ++round) {
    std::string url = "http://h/";
    // The length, 0 to 39 bytes, is drawn once and counted down; a draw in the loop condition
    // would give a new limit at each step.
    for (int i = int(random() % 40); i > 0; --i)
      url += char(random());
    const auto safe = safeUrl(url);
    ASSERT_TRUE(safe.has_value());
    // Bytes from 0x80 up fail this check whether char is signed or not: as negative values they
    // miss the lower bound, as positive ones the upper.
    for (char c : *safe)
      EXPECT_TRUE(c > 0x20 && c < 0x7f) << int(c);
  }
}

TEST(HttpDownload, FromPythonsHttp10Server) {
  TempDir dir;
  const std::string body = randomBytes(300000, 1);
  writeFile(dir.file("sound.bin"), body);
  writeFile(dir.file("my file.wav"), "blank in the name");
  // Port 0 lets the system choose a free one, and -u keeps python from holding back the line that
  // portOf waits for.
  PeerProcess server(
      {kPython, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.path()});
  const int port = portOf(server, " port ");
  ASSERT_GT(port, 0) << server.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  HttpResult result = httpDownload(base + "/sound.bin", dir.file("out1"), quick());
  EXPECT_TRUE(result.ok) << result.text;
  EXPECT_EQ(readFile(dir.file("out1")), body);

  // The address is passed with its blank raw. The file is found only if it goes out as %20, which
  // the server turns back into the name on disk.
  result = httpDownload(base + "/my file.wav", dir.file("out2"), quick());
  EXPECT_TRUE(result.ok) << result.text;
  EXPECT_EQ(readFile(dir.file("out2")), "blank in the name");

  // The failure text is an underscore and then the status line as the server sent it, here with
  // the reason phrase of python's own server.
  result = httpDownload(base + "/missing.wav", dir.file("out3"), quick());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "_HTTP/1.0 404 File not found");
  EXPECT_FALSE(fileExists(dir.file("out3")));
}

// In a failing row an empty text leaves the wording open, and only the rules common to all
// failures are checked.
struct Scripted {
  const char* what;
  const char* mode;
  std::string reply;
  bool ok;
  std::string text;  // the failure text, or the file's content on success
};

TEST(HttpDownload, EveryReplyEndsWithAResult) {
  const std::string big(200000, 'x');
  // The chunked row sends 5 bytes "hello" and 6 bytes " world", so the file must hold 11 bytes and
  // none of the size lines. A reply that closes after 5 of its 100 announced bytes must count as
  // failed, while one without a length ends properly at the close.
  const Scripted cases[] = {
      {"404 without reason", "reply", "HTTP/1.0 404\r\n\r\n", false, "_HTTP/1.0 404"},
      {"404 with reason", "reply", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
       "_HTTP/1.1 404 Not Found"},
      {"500 with a body", "reply",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", false,
       "_HTTP/1.1 500 Internal Server Error"},
      {"type before length", "reply",
       "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 5\r\nX-After: 1\r\n\r\nhello",
       true, "hello"},
      {"field names in any case", "reply",
       "HTTP/1.1 200 OK\r\ncontent-type: audio/wav\r\nCONTENT-LENGTH: 3\r\n\r\nabc", true, "abc"},
      {"bare line feeds", "reply", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", true, "ok"},
      {"no length: read to the close", "reply", "HTTP/1.0 200 OK\r\n\r\n" + big, true, big},
      {"chunked", "reply",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       true, "hello world"},
      {"closed before the length", "reply", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       false, ""},
      {"closed before the status line", "reply", "", false, ""},
      {"not HTTP at all", "reply", "hello there\r\n\r\n", false, ""},
      {"stalls in the body", "stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
       false, "_nothing arrived for 1 s"},
      {"stalls in the header", "stall", "HTTP/1.1 200 OK\r\nContent-Le", false,
       "_nothing arrived for 1 s"},
      {"never answers", "silent", "", false, "_nothing arrived for 1 s"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir.file("reply"), c.reply);
    PeerProcess server({kPython, "-u", VEK_SOURCE_DIR "/tests/net/http_scripted_server.py", c.mode,
                        dir.file("reply")});
    const int port = portOf(server, "PORT ");
    ASSERT_GT(port, 0) << c.what;
    // All rows share this path and nothing clears it between them. A failing row that follows a
    // good one therefore also proves that the older file is gone: "closed before the length"
    // starts with the chunked row's output in place.
    const std::string file = dir.file("out");
    const uint32_t started = monotonicMs();
    const HttpResult result =
        httpDownload("http://127.0.0.1:" + std::to_string(port) + "/a", file, quick());
    // The connect limit of 3 s and the stall limit of 1 s leave ample room below 8 s. The unsigned
    // difference stays right even if the clock wraps between the readings.
    EXPECT_LT(monotonicMs() - started, 8000u) << c.what;
    EXPECT_EQ(result.ok, c.ok) << c.what << ": " << result.text;
    if (c.ok) {
      EXPECT_EQ(readFile(file), c.text) << c.what;
    } else {
      EXPECT_FALSE(fileExists(file)) << c.what;
      // These rules hold for each failure, also where the row gives no wording: a text that is not
      // empty, starts with an underscore and has at most 127 characters.
      ASSERT_FALSE(result.text.empty()) << c.what;
      EXPECT_EQ(result.text[0], '_') << c.what;
      EXPECT_LE(result.text.size(), 127u) << c.what;
      if (!c.text.empty()) EXPECT_EQ(result.text, c.text) << c.what;
    }
  }
}

// A server that sends without end, one that sends a byte now and then for ever, and one that
// goes silent after a burst: each download ends at its limit, and its file is removed.
TEST(HttpDownload, SizeTimeAndStallLimitsEndEveryReply) {
  // Each row is built so that one limit alone can end it. The drip's gaps of 50 ms never reach the
  // stall limit, so the total time has to stop it. The burst of 200000 bytes and its announced
  // 250000 both stay under 262144, and its silence of 1.5 s is over before the 2.5 s of the time
  // limit.
  const struct {
    const char* what;
    const char* mode;
    std::string reply;
    std::string text;
    unsigned atLeastMs;
  } cases[] = {
      {"endless body", "endless", "HTTP/1.0 200 OK\r\n\r\n",
       "_over the download size limit of 262144 bytes", 0},
      {"a length over the limit", "endless", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n",
       "_over the download size limit of 262144 bytes", 0},
      {"a byte every 50 ms", "drip", "HTTP/1.0 200 OK\r\n\r\n",
       "_over the download time limit of 2.5 s", 2500},
      // libcurl's own low-speed check averages over the last seconds, so a burst before the
      // silence would keep the download alive for several seconds more.
      {"silent after a burst", "stall",
       "HTTP/1.1 200 OK\r\nContent-Length: 250000\r\n\r\n" + std::string(200000, 'b'),
       "_nothing arrived for 1.5 s", 1500},
  };
  // The expected texts quote these values: 256 * 1024 is 262144 bytes, 2500 ms reads as 2.5 s and
  // 1500 ms as 1.5 s. The stall limit must stay below the time limit, or the silent row would end
  // with the other text.
  HttpOptions options = quick();
  options.sizeLimitBytes = 256 * 1024;
  options.timeLimitMs = 2500;
  options.stallTimeLimitMs = 1500;
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.file("reply"), c.reply);
    PeerProcess server({kPython, "-u", VEK_SOURCE_DIR "/tests/net/http_scripted_server.py", c.mode,
                        dir.file("reply")});
    const int port = portOf(server, "PORT ");
    ASSERT_GT(port, 0);
    const uint32_t started = monotonicMs();
    const HttpResult result =
        httpDownload("http://127.0.0.1:" + std::to_string(port) + "/a", dir.file("out"), options);
    const uint32_t took = monotonicMs() - started;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, c.text);
    EXPECT_FALSE(fileExists(dir.file("out")));
    // The clock starts before the call, so a limit that is kept cannot seem to end early. The drip
    // row, for one, has to take from 2500 to 5499 ms.
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.atLeastMs + 3000);  // the limit is checked about once a second
  }
}

TEST(HttpDownload, RequestLinesCarryNothingRaw) {
  TempDir dir;
  writeFile(dir.file("reply"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  PeerProcess server({kPython, "-u", VEK_SOURCE_DIR "/tests/net/http_scripted_server.py", "reply",
                      dir.file("reply")});
  const int port = portOf(server, "PORT ");
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(httpDownload(base + "/my file.wav", dir.file("a"), quick()).ok);
  EXPECT_TRUE(httpDownload(base + "/x\r\nX-Injected: 1", dir.file("b"), quick()).ok);
  // This text occurs only in the second request, so by then the lines of the first, its header
  // fields included, have been printed too.
  const std::string seen = server.readUntil("X-Injected:%201", 3000);
  EXPECT_NE(seen.find("> GET /my%20file.wav HTTP/1.1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("> GET /x%0D%0AX-Injected:%201 HTTP/1.1"), std::string::npos) << seen;
  // A field of that name on a line of its own would mean that the line break in the address had
  // reached the server as one.
  EXPECT_EQ(seen.find("> X-Injected"), std::string::npos) << seen;
  EXPECT_NE(seen.find("> User-Agent: Mozilla/3.0 (compatible; Vek)"), std::string::npos);
  EXPECT_NE(seen.find("> Accept-Encoding: identity"), std::string::npos);

  // The scheme alone decides here, and the failure text repeats the address as it was given.
  const HttpResult refused = httpDownload("ftp://127.0.0.1/x", dir.file("c"), quick());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "_not a valid http:// or https:// address: ftp://127.0.0.1/x");
}

TEST(HttpDownload, FromNginxWithRedirectsChunksAndHttps) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("www"));
  std::filesystem::create_directories(dir.file("tmp"));
  const std::string body = randomBytes(500000, 2);
  writeFile(dir.file("www/sound.bin"), body);
  // The /chunked row expects these words back in lower case, which tells a body rewritten by the
  // server from the plain file.
  writeFile(dir.file("www/text.txt"), "a MARK and another MARK\n");
  Nginx nginx(dir);
  ASSERT_TRUE(nginx.up()) << readFile(dir.file("error.log"));
  HttpOptions options = quick();

  struct Case {
    std::string url;
    bool ok;
    std::string content;  // or the failure text
  };
  // The /twice row must end in the very bytes of sound.bin. The /loop row has to fail, but its
  // wording is left open.
  const Case cases[] = {
      {nginx.http("/sound.bin"), true, body},
      {nginx.http("/twice"), true, body},
      {nginx.http("/chunked/text.txt"), true, "a mark and another mark\n"},
      {nginx.http("/nothing-here"), false, "_HTTP/1.1 404 Not Found"},
      {nginx.http("/loop"), false, ""},
  };
  for (const auto& c : cases) {
    const HttpResult result = httpDownload(c.url, dir.file("out"), options);
    EXPECT_EQ(result.ok, c.ok) << c.url << ": " << result.text;
    if (c.ok) EXPECT_EQ(readFile(dir.file("out")), c.content) << c.url;
    if (!c.ok && !c.content.empty()) EXPECT_EQ(result.text, c.content) << c.url;
    if (!c.ok) EXPECT_FALSE(fileExists(dir.file("out"))) << c.url;
  }

  // The test's own certificate is trusted only where the options say so.
  HttpResult untrusted = httpDownload(nginx.https("/sound.bin"), dir.file("tls"), options);
  EXPECT_FALSE(untrusted.ok);
  EXPECT_FALSE(fileExists(dir.file("tls")));
  // The address and the output path stay the same as in the refused attempt, so the certificate
  // file is the only difference between failure and success.
  options.caFile = dir.file("cert.pem");
  HttpResult trusted = httpDownload(nginx.https("/sound.bin"), dir.file("tls"), options);
  EXPECT_TRUE(trusted.ok) << trusted.text;
  EXPECT_EQ(readFile(dir.file("tls")), body);
}

TEST(HttpDownloadWorker, ReportsProgressAndItsResult) {
  TempDir dir;
  const std::string body = randomBytes(1 << 20, 3);
  writeFile(dir.file("big.bin"), body);
  PeerProcess server(
      {kPython, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.path()});
  const int port = portOf(server, " port ");
  ASSERT_GT(port, 0);
  HttpDownloadWorker worker;
  ASSERT_TRUE(worker.start("http://127.0.0.1:" + std::to_string(port) + "/big.bin", dir.file("out"),
                           quick()));
  // Waits at most about 10 s, in steps of 10 ms. The assertion after it ends the test before the
  // result of a download still running could be read.
  for (int i = 0; i < 1000 && !worker.finished(); ++i)
    sleepMs(10);
  ASSERT_TRUE(worker.finished());
  EXPECT_TRUE(worker.result().ok) << worker.result().text;
  // Both counters must agree with the 1048576 bytes of the file: what arrived, and the total the
  // server announced.
  EXPECT_EQ(worker.progress().received.load(), body.size());
  EXPECT_EQ(worker.progress().total.load(), int64_t(body.size()));
  EXPECT_EQ(readFile(dir.file("out")), body);
}

TEST(HttpDownloadWorker, EndsAStalledDownloadWhenDestroyed) {
  TempDir dir;
  writeFile(dir.file("reply"), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  PeerProcess server({kPython, "-u", VEK_SOURCE_DIR "/tests/net/http_scripted_server.py", "stall",
                      dir.file("reply")});
  const int port = portOf(server, "PORT ");
  ASSERT_GT(port, 0);
  HttpOptions slow;
  // With 30 s allowed for a stall, that limit cannot be what ends the download within the 5 s
  // checked below; the worker's destructor has to.
  slow.stallTimeLimitMs = 30000;
  const uint32_t started = monotonicMs();
  {
    HttpDownloadWorker worker;
    ASSERT_TRUE(
        worker.start("http://127.0.0.1:" + std::to_string(port) + "/a", dir.file("out"), slow));
    // Gives the worker time to connect and take the partial body, so that it is destroyed in the
    // middle of a transfer.
    sleepMs(300);
    EXPECT_FALSE(worker.finished());
  }
  // The worker's block has closed, so the time includes its destructor. The file must be gone as
  // soon as that returns, with no further waiting.
  EXPECT_LT(monotonicMs() - started, 5000u);
  EXPECT_FALSE(fileExists(dir.file("out")));
}

}  // namespace
}  // namespace vek::net

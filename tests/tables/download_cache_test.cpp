// The download cache against real servers on 127.0.0.1 (python's http.server, nginx over HTTP
// and HTTPS, a scripted peer for replies that go wrong), the sample generator reading a WAV
// through it, and the "_xdcache" commands of the engine process.
#include "tables/download_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/failure.h"
#include "midi/midi_file_objects.h"
#include "platform/clock.h"
#include "tests/net/net_peers.h"
#include "tests/support/engine_process.h"
#include "tests/support/failure_text.h"
#include "tests/tables/sound_test_support.h"

namespace vek::test {
namespace {

using net::PeerProcess;
namespace fs = std::filesystem;

// An absolute path, so the servers start the same interpreter whatever PATH the test is run with.
constexpr const char* kPython = "/usr/bin/python3";

// Reads "<marker>n" from the first line a server prints about itself.
int announcedPort(PeerProcess& peer, const std::string& marker) {
  // The wait is bounded, so a server that dies before it prints its line cannot hold the test; the
  // port then comes out as 0.
  const std::string out = peer.readUntil("\n", 5000);
  const auto at = out.find(marker);
  // atoi stops at the first character that is no digit: from "... port 41234 (http" it takes
  // 41234. Zero stands for "no port announced", which is why the tests assert a port above 0
  // before they use the server.
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
}

// python's http.server on a folder.
struct FileServer {
  // Port "0" lets the system choose a free one, so tests can run side by side. "-u" keeps python
  // from buffering the line that announces the port, which the constructor waits for.
  explicit FileServer(const std::string& folder)
      : peer({kPython, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
              folder}),
        port(announcedPort(peer, " port ")) {}
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Declared before port, because members are initialised in this order and the port is read from
  // the running peer's output.
  PeerProcess peer;
  int port;
};

// The scripted peer: one reply, then by mode a close, a stall or silence.
struct ScriptedServer {
  // The comma expression writes the reply file before the process that is given its path starts.
  // The file is named by mode alone, so a later server of the same mode in the same folder
  // overwrites the reply of the earlier one.
  ScriptedServer(const net::TempDir& dir, const char* mode, const std::string& reply)
      : peer((net::writeFile(dir.file(std::string("reply-") + mode), reply),
              std::vector<std::string>{kPython, "-u",
                                       VEK_SOURCE_DIR "/tests/net/http_scripted_server.py", mode,
                                       dir.file(std::string("reply-") + mode)})),
        port(announcedPort(peer, "PORT ")) {}
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Must stay ahead of port, whose initialiser reads this process's output.
  PeerProcess peer;
  int port;
};

// Settings with limits short enough that a server which goes quiet fails within about a second,
// well inside the ten seconds or so that settledReply waits.
DownloadCacheSettings quickSettings(const std::string& parent) {
  DownloadCacheSettings settings;
  settings.parent = parent;
  settings.http.connectTimeLimitMs = 3000;
  settings.http.stallTimeLimitMs = 1000;
  return settings;
}

// Asks until the reply is no longer "still downloading".
std::string settledReply(DownloadCache& cache, const std::string& url) {
  // The whole text is compared, URL included, so any other reply, a failure too, ends the wait.
  const std::string waiting = "cache:: Vek is still downloading " + url + ".";
  std::string reply;
  // At most 1000 rounds of 10 ms, about 10 s. After that the waiting text itself is returned, and
  // the caller's comparison fails instead of the test hanging. When the reply is a failure, this
  // call has used up its one report, so the next prefetch of the URL starts a new download.
  for (int i = 0; i < 1000; ++i) {
    reply = cache.prefetch(url);
    if (reply != waiting) break;
    sleepMs(10);
  }
  return reply;
}

// Permission bits of the entry itself: lstat does not follow a link. A missing path gives 0, which
// matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0 ? s.st_mode & 07777 : 0;
}

TEST(DownloadCache, DownloadsOnceAndHandsOutThePrivateCopy) {
  net::TempDir www, parent;
  const std::string body(250000, 'w');
  net::writeFile(www.file("sound.wav"), body);
  FileServer server(www.path());
  ASSERT_GT(server.port, 0) << server.peer.output();
  DownloadCache cache(quickSettings(parent.path()));
  const std::string url = server.url("/sound.wav");

  // The first request only starts the download and returns; the file is there once settledReply
  // sees the reply change.
  EXPECT_EQ(cache.prefetch(url), "cache:: Vek started downloading " + url + ".");
  EXPECT_EQ(settledReply(cache, url), "cache:: file is cached");
  const std::string local = cache.resolve(url, "table");
  EXPECT_EQ(net::readFile(local), body);
  // Slot 0's file keeps the URL's ending, so the reader tells the format as it would locally.
  EXPECT_EQ(local, cache.directory() + "tmp0.wav");
  // directory() ends in a slash, so the first parent_path() only strips that and names the cache's
  // own folder; the second gives the folder that holds it, which has to be the parent from the
  // settings.
  EXPECT_EQ(fs::path(cache.directory()).parent_path().parent_path(), fs::path(parent.path()));
  // The folder is open to its owner only, and so is the file in it, since a shared parent such as
  // /tmp lets other users look in.
  EXPECT_EQ(modeOf(fs::path(cache.directory()).parent_path()), 0700u);
  EXPECT_EQ(modeOf(local), 0600u);
  // The same URL is not fetched again.
  EXPECT_EQ(cache.prefetch(url), "cache:: file is cached");
  // A cached URL keeps resolving to the same path, so the answer may be asked for again at each
  // use.
  EXPECT_EQ(cache.resolve(url, "table"), local);

  // Names that are not URLs pass through; "_xdcache" calls them cached.
  EXPECT_EQ(cache.resolve("/tmp/x.wav", "table"), "/tmp/x.wav");
  // The test for a URL is by its exact beginning: another scheme, or "HTTP" in capitals, counts as
  // a local name and starts no download.
  EXPECT_EQ(cache.prefetch("ftp://127.0.0.1/x.wav"), "cache:: file is cached");
  EXPECT_EQ(cache.prefetch("HTTP://127.0.0.1/x.wav"), "cache:: file is cached");

  // A refusal is reported once, then forgotten: the next use starts anew.
  const std::string missing = server.url("/missing.wav");
  // resolve starts a download just as prefetch does, but it has no file to hand out yet, so it
  // fails with the same text without the "cache:: " in front.
  EXPECT_EQ(failureText([&] { cache.resolve(missing, "table"); }),
            "Vek started downloading " + missing + ".");
  EXPECT_EQ(settledReply(cache, missing),
            "cache:: Vek had a problem downloading " + missing + ": HTTP/1.0 404 File not found");
  // settledReply has just taken the failure report, so this is a fresh start and not a repeat of
  // the 404.
  EXPECT_EQ(cache.prefetch(missing), "cache:: Vek started downloading " + missing + ".");
  std::string text;
  // The same wait as settledReply, but through resolve, to show that a failure can also be
  // collected by the object that wanted the file.
  for (int i = 0; i < 1000; ++i) {
    text = failureText([&] { cache.resolve(missing, "table"); });
    if (text != "Vek is still downloading " + missing + ".") break;
    sleepMs(10);
  }
  EXPECT_EQ(text, "Vek had a problem downloading " + missing + ": HTTP/1.0 404 File not found");

  const std::string directory = cache.directory();
  // reset deletes the cached files but keeps the folder: the URL has to be fetched again, and
  // directory() gives the same path afterwards.
  cache.reset();
  EXPECT_FALSE(net::fileExists(local));
  EXPECT_EQ(cache.prefetch(url), "cache:: Vek started downloading " + url + ".");
  EXPECT_EQ(settledReply(cache, url), "cache:: file is cached");
  EXPECT_EQ(cache.directory(), directory);
}

// Every way a download can go wrong ends in a reported failure, never "still downloading".
TEST(DownloadCache, EveryFailedDownloadIsReported) {
  net::TempDir dir, parent;
  struct Case {
    const char* what;
    const char* mode;
    std::string reply;
  };
  // The modes set how the peer behaves after its reply: "reply" closes the connection, "stall"
  // keeps it open and sends no more, "silent" sends nothing. Closing after "short" leaves 5 of the
  // 100 promised bytes, which must not pass for a complete file. The two stalls and the silence
  // end by the 1000 ms stall limit.
  const Case cases[] = {
      {"closed before the status line", "reply", ""},
      {"not HTTP at all", "reply", "hello there\r\n\r\n"},
      {"closed before the length", "reply", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
      {"stalls in the header", "stall", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"stalls in the body", "stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"},
      {"never answers", "silent", ""},
      {"500", "reply", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
  };
  DownloadCache cache(quickSettings(parent.path()));
  for (const Case& c : cases) {
    // Each case has a server of its own, while the one cache serves them all, so a failure must
    // leave the cache fit for the next download.
    ScriptedServer server(dir, c.mode, c.reply);
    ASSERT_GT(server.port, 0) << c.what;
    const std::string url = server.url("/a.wav");
    EXPECT_EQ(cache.prefetch(url), "cache:: Vek started downloading " + url + ".") << c.what;
    const std::string reply = settledReply(cache, url);
    const std::string head = "cache:: Vek had a problem downloading " + url + ": ";
    EXPECT_TRUE(reply.starts_with(head)) << c.what << ": " << reply;
    // The reply must be longer than its fixed beginning: a failure without a reason after the
    // colon does not count as reported.
    EXPECT_GT(reply.size(), head.size()) << c.what << ": " << reply;
    // Once the failure has been reported, nothing of the partial download is left in the folder.
    EXPECT_TRUE(fs::is_empty(cache.directory())) << c.what;
  }
  // With no server at all the failure is the connection's.
  const std::string url = "http://127.0.0.1:" + std::to_string(net::freePort(false)) + "/x";
  cache.prefetch(url);
  EXPECT_TRUE(settledReply(cache, url).starts_with("cache:: Vek had a problem downloading " + url))
      << settledReply(cache, url);
}

TEST(DownloadCache, HttpsWithTheTrustTheSettingsGive) {
  net::TempDir dir, parent;
  // The folders and the served file are in place before nginx is started on this directory.
  fs::create_directories(dir.file("www"));
  fs::create_directories(dir.file("tmp"));
  const std::string body(100000, 's');
  net::writeFile(dir.file("www/sound.bin"), body);
  net::Nginx nginx(dir);
  ASSERT_TRUE(nginx.up()) << net::readFile(dir.file("error.log"));

  // These settings name no certificate file, so the server's own certificate is unknown and the
  // download has to fail instead of going on unverified.
  DownloadCache untrusting(quickSettings(parent.path()));
  const std::string url = nginx.https("/sound.bin");
  EXPECT_EQ(untrusting.prefetch(url), "cache:: Vek started downloading " + url + ".");
  EXPECT_TRUE(settledReply(untrusting, url).starts_with("cache:: Vek had a problem downloading"));

  DownloadCacheSettings settings = quickSettings(parent.path());
  // The only difference from the settings above is this certificate, so the success below is due
  // to it alone.
  settings.http.caFile = dir.file("cert.pem");
  DownloadCache trusting(settings);
  EXPECT_EQ(failureText([&] { trusting.resolve(url, "table"); }),
            "Vek started downloading " + url + ".");
  EXPECT_EQ(settledReply(trusting, url), "cache:: file is cached");
  EXPECT_EQ(net::readFile(trusting.resolve(url, "table")), body);
  // A cache with a certificate file still takes plain HTTP. The reason in the report is the
  // server's own status line, hence HTTP/1.1 and "Not Found" here against python's HTTP/1.0 and
  // "File not found".
  const std::string plain = nginx.http("/nothing-here");
  trusting.prefetch(plain);
  EXPECT_EQ(settledReply(trusting, plain),
            "cache:: Vek had a problem downloading " + plain + ": HTTP/1.1 404 Not Found");
}

TEST(DownloadCache, AllSlotsTakenStartsNothing) {
  net::TempDir parent;
  DownloadCache cache(quickSettings(parent.path()));
  // Nothing listens there: each download fails at once, and its slot stays taken until the
  // failure has been reported.
  const std::string base = "http://127.0.0.1:" + std::to_string(net::freePort(false)) + "/";
  // Fills every slot with a different URL. None of the failures is asked for in this loop, so no
  // slot becomes free meanwhile.
  for (int i = 0; i < DownloadCache::kSlots; ++i)
    ASSERT_EQ(cache.prefetch(base + std::to_string(i)),
              "cache:: Vek started downloading " + base + std::to_string(i) + ".");
  const std::string extra = base + "extra";
  // With no slot left the command still answers "file is cached", although nothing was started,
  // and resolve hands out an empty name without failing.
  EXPECT_EQ(cache.prefetch(extra), "cache:: file is cached");
  EXPECT_EQ(cache.resolve(extra, "table"), "");
  // Collecting the failure of URL 7 frees its slot, and the extra URL can then start.
  EXPECT_TRUE(settledReply(cache, base + "7").starts_with("cache:: Vek had a problem"));
  EXPECT_EQ(cache.prefetch(extra), "cache:: Vek started downloading " + extra + ".");
}

// A link planted under a slot's file name is replaced, never written through.
TEST(DownloadCache, NeverWritesThroughALink) {
  net::TempDir www, parent, elsewhere;
  net::writeFile(www.file("a.bin"), "first");
  net::writeFile(www.file("b.bin"), "second");
  FileServer server(www.path());
  ASSERT_GT(server.port, 0);
  DownloadCache cache(quickSettings(parent.path()));
  // The first download takes slot 0, so the next one is known to write tmp1.
  cache.prefetch(server.url("/a.bin"));
  ASSERT_EQ(settledReply(cache, server.url("/a.bin")), "cache:: file is cached");
  const std::string victim = elsewhere.file("victim");
  net::writeFile(victim, "untouched");
  // The link has to carry the exact name of the next file, slot number and URL ending together.
  // Under another name it would not be in the way, and the test would show nothing.
  fs::create_symlink(victim, cache.directory() + "tmp1.bin");
  cache.prefetch(server.url("/b.bin"));
  ASSERT_EQ(settledReply(cache, server.url("/b.bin")), "cache:: file is cached");
  // The link's target keeps its content, and the checks below show that the slot's name now
  // belongs to a regular file with the downloaded bytes.
  EXPECT_EQ(net::readFile(victim), "untouched");
  const std::string local = cache.resolve(server.url("/b.bin"), "table");
  EXPECT_FALSE(fs::is_symlink(local));
  EXPECT_EQ(net::readFile(local), "second");
}

TEST(DownloadCache, EndsRunningDownloadsAndRemovesItsFolder) {
  net::TempDir dir, parent;
  ScriptedServer server(dir, "stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  ASSERT_GT(server.port, 0);
  DownloadCacheSettings settings = quickSettings(parent.path());
  // Far longer than the test runs, so the three downloads are still in progress when reset and the
  // destructor meet them. The 1 s limit of quickSettings could end them first.
  settings.http.stallTimeLimitMs = 60000;
  std::string directory;
  {
    DownloadCache cache(settings);
    for (const char* path : {"/a", "/b", "/c"})
      cache.prefetch(server.url(path));
    directory = cache.directory();
    EXPECT_EQ(cache.prefetch(server.url("/b")),
              "cache:: Vek is still downloading " + server.url("/b") + ".");
    // reset must stop the running downloads, not only forget finished ones: their partial files
    // are gone on return, and "/b" starts anew.
    cache.reset();
    EXPECT_TRUE(fs::is_empty(directory));
    // Leaves one download running as the block closes, so the destructor has to end it before it
    // can remove the folder.
    EXPECT_EQ(cache.prefetch(server.url("/b")),
              "cache:: Vek started downloading " + server.url("/b") + ".");
  }
  EXPECT_FALSE(fs::exists(directory));
}

TEST(DownloadCache, TheSettingChoosesWhereItsFolderGoes) {
  struct Case {
    const char* cache;
    const char* xdg;
    const char* tmp;
    std::string parent;
  };
  // The order is VEK_DOWNLOAD_CACHE, XDG_CACHE_HOME, TMPDIR, then /tmp. A relative path is passed
  // over like an unset variable: "relative/cache" in the third case falls through to /var/tmp.
  const Case cases[] = {
      {"/srv/cache", "/home/u/.cache", "/var/tmp", "/srv/cache"},
      {nullptr, "/home/u/.cache", "/var/tmp", "/home/u/.cache"},
      {nullptr, "relative/cache", "/var/tmp", "/var/tmp"},
      {"relative", nullptr, "/var/tmp", "/var/tmp"},
      {nullptr, nullptr, nullptr, "/tmp"},
  };
  // A null value removes the variable, which differs from setting it to an empty text.
  const auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  // The old values are copied into strings, because a pointer from getenv may no longer hold once
  // setenv changes the variable.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"VEK_DOWNLOAD_CACHE", "XDG_CACHE_HOME", "TMPDIR"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const Case& c : cases) {
    set("VEK_DOWNLOAD_CACHE", c.cache);
    set("XDG_CACHE_HOME", c.xdg);
    set("TMPDIR", c.tmp);
    EXPECT_EQ(DownloadCacheSettings::fromEnvironment().parent, c.parent)
        << (c.cache ? c.cache : "-") << " " << (c.xdg ? c.xdg : "-");
  }
  // Puts the environment back for whatever runs later in this process; a variable that was unset
  // before is unset again.
  for (const auto& [name, value] : saved)
    set(name, value ? value->c_str() : nullptr);
}

// The sample generator reads a URL's WAV through the cache: the first use reports the download,
// a later one gives the same table as the local file does.
TEST(DownloadCache, SampleGeneratorReadsAServedWav) {
  TempDir dir;
  net::TempDir parent;
  const std::string wav = dir.file("tone.wav");
  // "3000s" is a length in samples. The channels carry different signals, so reading the wrong one
  // would show in the comparison.
  tool(dir, {"sox", "-r", "22050", "-n", "-c", "2", "-b", "16", wav, "synth", "3000s", "sine",
             "440", "square", "97"});
  FileServer server(dir.path().string());
  ASSERT_GT(server.port, 0);
  DownloadCache cache(quickSettings(parent.path()));
  // The resolver is set for the whole process and points at a local cache, so it has to be taken
  // away again before the cache goes out of scope.
  setSoundFileResolver(&cache);
  const std::string url = server.url("/tone.wav");
  EXPECT_EQ(failureText([&] { readSampleTable(url, -1, 10, 1, 0); }),
            "Vek started downloading " + url + ".");
  ASSERT_EQ(settledReply(cache, url), "cache:: file is cached");
  const TableContents served = readSampleTable(url, -1, 10, 1, 0);
  setSoundFileResolver(nullptr);
  const TableContents local = readSampleTable(wav, -1, 10, 1, 0);
  // A size of -1 asks for the rest of the file: 3000 frames less the 10 skipped.
  EXPECT_EQ(served.size, 2990);
  EXPECT_EQ(served.sampleRate, 22050);
  ASSERT_EQ(served.size, local.size);
  for (int32_t i = 0; i < served.size; ++i)
    ASSERT_EQ(served.data[i], local.data[i]) << i;
}

// midiFromDisk opens a URL's MIDI file through the cache, as the sound files are.
TEST(DownloadCache, MidiFromDiskReadsAServedFile) {
  TempDir dir;
  net::TempDir parent;
  // Format 0, one track: a note on and off, 480 ticks per quarter.
  const std::string smf{'M',  'T',        'h', 'd', 0,          0,          0,    6,   0,
                        0,    0,          1,   1,   char(0xE0), 'M',        'T',  'r', 'k',
                        0,    0,          0,   13,  0,          char(0x90), 60,   100, char(0x83),
                        0x60, char(0x80), 60,  0,   0,          char(0xFF), 0x2F, 0};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server can hand it out.
  std::ofstream(dir.file("tune.mid"), std::ios::binary) << smf;
  FileServer server(dir.path().string());
  ASSERT_GT(server.port, 0);
  DownloadCache cache(quickSettings(parent.path()));
  setSoundFileResolver(&cache);
  const std::string url = server.url("/tune.mid");
  MidiFromDisk player;
  // The vector starts as zeros, which ends the text: std::string::copy writes no terminator of its
  // own.
  std::vector<char> name(kObjectTextCapacity);
  url.copy(name.data(), url.size());
  player.conversate(name.data());
  // Setting the name succeeds without a download; it is this call that needs the file and
  // therefore reports the start.
  EXPECT_EQ(failureText([&] { player.kin(1, 0); }), "Vek started downloading " + url + ".");
  ASSERT_EQ(settledReply(cache, url), "cache:: file is cached");
  EXPECT_EQ(failureText([&] { player.kin(1, 0); }), "");
  EXPECT_EQ(failureText([&] { player.kin(0, 1); }), "");  // its one track starts
  setSoundFileResolver(nullptr);
}

// The limits of the settings, through the engine: a server that sends without end and one that
// drips a byte every 50 ms each end with the "had a problem" report, and nothing stays in the
// cache's folder; a setting that is not a limit is reported and the default holds.
TEST(DownloadCache, TheSettingsLimitTheSizeAndTheTimeOfEachDownload) {
  net::TempDir dir, parent;
  ScriptedServer endless(dir, "endless", "HTTP/1.0 200 OK\r\n\r\n");
  ScriptedServer drip(dir, "drip", "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_GT(endless.port, 0);
  ASSERT_GT(drip.port, 0);
  EngineProcess engine(EngineProcess::Mode::Pipe, {},
                       {"VEK_DOWNLOAD_CACHE=" + parent.path().string(), "VEK_DOWNLOAD_LIMIT=64K",
                        "VEK_DOWNLOAD_TIME=2"});
  const struct {
    std::string url, reason;
  } cases[] = {{endless.url("/a.wav"), "over the download size limit of 65536 bytes"},
               {drip.url("/b.wav"), "over the download time limit of 2 s"}};
  // Both downloads are started before either is waited for, so they run at the same time and each
  // must meet its own limit: 64K is 64 × 1024 = 65536 bytes.
  for (const auto& c : cases)
    EXPECT_EQ(engine.ask("_xdcache " + c.url), "cache:: Vek started downloading " + c.url + ".");
  for (const auto& c : cases) {
    // The 8000 ms here leave ample room for the 2 s time limit. The drip never goes quiet for
    // long, so it takes the limit on total time to end it.
    const std::string reply =
        pollUntil([&] { return engine.ask("_xdcache " + c.url); },
                  [](const std::string& r) { return r.find("still") == std::string::npos; }, 8000);
    EXPECT_EQ(reply, "cache:: Vek had a problem downloading " + c.url + ": " + c.reason);
  }
  // One engine makes one folder under the parent, and the next line looks inside that one.
  ASSERT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(*fs::directory_iterator(parent.path())));
  engine.ask("(exit)");
  EXPECT_EQ(engine.wait(), 0);

  EngineProcess unset(EngineProcess::Mode::Pipe, {},
                      {"VEK_DOWNLOAD_CACHE=" + parent.path().string(), "VEK_DOWNLOAD_LIMIT=much",
                       "VEK_DOWNLOAD_TIME=-3"});
  const std::string url = drip.url("/c.wav");
  // With the default of 600 seconds in force the drip is still being fetched when "(exit)"
  // arrives, and the engine has to end all the same.
  EXPECT_EQ(unset.ask("_xdcache " + url), "cache:: Vek started downloading " + url + ".");
  unset.ask("(exit)");
  EXPECT_EQ(unset.wait(), 0);
  // Read after wait, when the process has ended and its messages are complete.
  const std::string said = unset.stderrText();
  EXPECT_NE(said.find("VEK_DOWNLOAD_LIMIT: 'much' is not a size"), std::string::npos) << said;
  EXPECT_NE(said.find("VEK_DOWNLOAD_TIME: '-3' is not a number of seconds; a download may take "
                      "600 seconds."),
            std::string::npos)
      << said;
}

TEST(DownloadCache, TheEngineAnswersXdcacheAndClearsUpAtExit) {
  net::TempDir www, parent;
  net::writeFile(www.file("loop.wav"), std::string(5000, 'l'));
  FileServer server(www.path());
  ASSERT_GT(server.port, 0);
  const std::string url = server.url("/loop.wav");
  EngineProcess engine(EngineProcess::Mode::Pipe, {},
                       {"VEK_DOWNLOAD_CACHE=" + parent.path().string()});
  EXPECT_EQ(engine.ask("_xdcache " + url), "cache:: Vek started downloading " + url + ".");
  // Polls until the reply no longer contains "still"; a failure also ends the wait and then shows
  // in the comparison.
  const std::string reply =
      pollUntil([&] { return engine.ask("_xdcache " + url); },
                [](const std::string& r) { return r.find("still") == std::string::npos; }, 10000);
  EXPECT_EQ(reply, "cache:: file is cached");
  ASSERT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1);
  const fs::path folder = *fs::directory_iterator(parent.path());
  EXPECT_EQ(net::readFile((folder / "tmp0.wav").string()), std::string(5000, 'l'));
  // The command's reply is its own text. As in the class, the files go and the folder stays.
  EXPECT_EQ(engine.ask("_xdcache reset"), "_xdcache reset");
  EXPECT_TRUE(fs::is_empty(folder));
  // Leaves a download just started, or barely finished, for the exit to clear up.
  EXPECT_EQ(engine.ask("_xdcache " + url), "cache:: Vek started downloading " + url + ".");
  engine.ask("(exit)");
  EXPECT_EQ(engine.wait(), 0);
  // After a normal exit the engine's own folder is gone too, and the parent, which it was given,
  // remains.
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

}  // namespace
}  // namespace vek::test

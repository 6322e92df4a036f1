// The device roles against real components: a JACK server with the dummy backend for the
// callback role, ALSA file PCMs in a test HOME for the blocking role, and recordings killed
// with SIGKILL.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

std::string bitsOf(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return std::to_string(bits);
}

// The first port (from 1) whose name, asked with "getname", contains `text`; -1 if none.
int findPort(EngineProcess& engine, int id, const std::string& text) {
  for (int port = 1; port < 64; ++port) {
    std::string name = engine.askLine(std::to_string(id) + ",text:getname " + std::to_string(port));
    if (name.empty()) return -1;
    if (name.find(text) != std::string::npos) return port;
  }
  return -1;
}

// The fraction of frames in which channel `got` (from 1) equals channel `source` at one lag of
// up to 2048 frames (eight JACK periods); the lag is the one that fits a stretch of the middle
// best.
double fractionFollowing(const WavFile& w, int got, int source) {
  const std::size_t frames = w.frames(), stride = std::size_t(w.channels), maxLag = 2048;
  if (frames < 4 * maxLag) return 0.0;
  auto at = [&](std::size_t frame, int c) {
    return w.samples[frame * stride + std::size_t(c - 1)];
  };
  auto same = [&](std::size_t lag, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t n = std::max(from, lag); n < to; ++n)
      count += std::abs(at(n, got) - at(n - lag, source)) < 1e-4f;
    return count;
  };
  std::size_t bestLag = 0, bestCount = 0;
  for (std::size_t lag = 0; lag <= maxLag; ++lag)
    if (std::size_t c = same(lag, frames / 2, frames / 2 + maxLag); c > bestCount)
      bestLag = lag, bestCount = c;
  return double(same(bestLag, 0, frames)) / double(frames);
}

// The names of the engine's threads, as top -H, perf and gdb show them.
std::multiset<std::string> threadNames(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(pid) / "task")) {
    std::string name = test::readFile(task.path() / "comm");
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.insert(name);
  }
  return names;
}

TEST(JackCallbackRole, PassesSoundThroughAndAudioOutExtraFillsChannelsThreeAndFour) {
  TempDir dir;
  JackServer jack(dir, 4);
  EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
  EXPECT_EQ(engine.askLine("_setbuffersize 256"), "");
  EXPECT_EQ(engine.askLine("_newobj=audioIn"), "ok:0");
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:1");
  EXPECT_EQ(engine.askLine("_newobj=audioOutExtra"), "ok:2");
  EXPECT_EQ(engine.askLine("1,text:getname 0"), "Default device");
  EXPECT_EQ(findPort(engine, 1, "ASIO: JACK: system"), findPort(engine, 0, "ASIO: JACK: system"));
  for (const char* wire : {"0,30,1,10", "0,31,1,11", "0,31,2,10", "0,30,2,11"})
    EXPECT_EQ(engine.askLine(std::string("_newwire=") + wire), "ok");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  ASSERT_TRUE(
      eventually([&] { return jack.ports().find("vek:out_3") != std::string::npos; }, 30000))
      << jack.ports() << engine.stderrText();
  EXPECT_EQ(jack.ports().find("vek:out_4"), std::string::npos);

  // A sine source: jack_simple_client plays a different tone on each of its two outputs.
  test::Child source({"jack_simple_client", "vsrc"}, jack.env(), dir.file("src.out"),
                     dir.file("src.err"));
  ASSERT_TRUE(
      eventually([&] { return jack.ports().find("vsrc:output2") != std::string::npos; }, 30000));
  for (auto [from, to] : {std::pair{"vsrc:output1", "vek:in_0"}, {"vsrc:output2", "vek:in_1"}})
    ASSERT_EQ(test::run({"jack_connect", from, to}, jack.env(), dir).code, 0);
  auto recording = test::run({"jack_rec", "-f", dir.file("rec.wav"), "-d", "3", "vsrc:output1",
                              "vsrc:output2", "vek:out_0", "vek:out_1", "vek:out_2", "vek:out_3"},
                             jack.env(), dir, 60000);
  ASSERT_EQ(recording.code, 0) << recording.err;
  std::string stats = engine.askLine("_xdstats");
  EXPECT_EQ(stats.rfind("blocks ", 0), 0u) << stats;
  // The callback's thread is named once it computes.
  const auto names = threadNames(engine.pid());
  EXPECT_EQ(names.count("vek-audio"), 1u);
  EXPECT_EQ(names.count("vek-control"), 1u);
  EXPECT_EQ(engine.askLine("_close"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"), "");
  EXPECT_EQ(engine.finish(), 0);

  const WavFile rec = readWav(dir.file("rec.wav"));
  ASSERT_TRUE(rec.valid);
  ASSERT_EQ(rec.channels, 6);
  auto left = soxStat(dir.file("rec.wav"), dir, 1), right = soxStat(dir.file("rec.wav"), dir, 2);
  ASSERT_GT(left["RMS amplitude"], 0.05);
  ASSERT_GT(right["RMS amplitude"], 0.05);
  ASSERT_GT(std::abs(left["Rough frequency"] - right["Rough frequency"]), 100.0);
  // audioOut: channels 3 and 4; audioOutExtra (inputs crossed): channels 5 and 6. Each must be
  // its source sample for sample at one latency; a cycle the loaded machine drops may differ.
  const std::pair<int, int> expected[] = {{3, 1}, {4, 2}, {5, 2}, {6, 1}};
  for (auto [c, source] : expected) {
    EXPECT_GT(fractionFollowing(rec, c, source), 0.8) << "channel " << c;
    EXPECT_LT(fractionFollowing(rec, c, 3 - source), 0.1) << "channel " << c;
  }
}

TEST(JackCallbackRole, PairingAndRateProblemsReachTheEditor) {
  TempDir dir;
  JackServer jack(dir, 2);
  EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
  EXPECT_EQ(engine.askLine("_newobj=audioIn"), "ok:0");
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:1");
  // Both on JACK, but the engine's rate is not the server's.
  EXPECT_EQ(engine.askLine("_open"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"),
            "audio:: the selected samplerate is not supported by your hardware. Please select a "
            "valid samplerate in the 'Options' menu.,1");
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
  // audioIn on an ALSA PCM, audioOut on JACK.
  int alsaIn = findPort(engine, 0, "(null)");
  ASSERT_GT(alsaIn, 0);
  EXPECT_EQ(engine.askLine("0,text:setport " + std::to_string(alsaIn)), "");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"),
            "Warning: ASIO can only be used when as well audioIn as audioOut have selected ASIO. "
            "Doubleclick on audioIn to select an ASIO driver.,1");
  EXPECT_EQ(engine.askLine("0,text:setport 0"), "");
  int alsaOut = findPort(engine, 1, "(null)");
  ASSERT_GT(alsaOut, 0);
  EXPECT_EQ(engine.askLine("1,text:setport " + std::to_string(alsaOut)), "");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"),
            "Warning: ASIO can only be started when as well audioIn as audioOut have selected "
            "ASIO. Doubleclick on audioOut to select an ASIO driver.,1");
  EXPECT_EQ(engine.askLine("1,text:setport 9999"),
            "_audioOut:: the selected port does not exist on this system.");
  EXPECT_EQ(engine.finish(), 0);
}

TEST(JackCallbackRole, ALoadLetsTheCallbackPlayOnUntilItEnds) {
  TempDir dir;
  JackServer jack(dir, 2);
  EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
  EXPECT_EQ(engine.askLine("_setbuffersize 256"), "");
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:0");
  engine.askLine("_loadon");
  EXPECT_EQ(engine.askLine("_open"), "ok");  // makes the summing object, id 1
  ASSERT_TRUE(
      eventually([&] { return jack.ports().find("vek:out_0") != std::string::npos; }, 30000))
      << jack.ports() << engine.stderrText();
  // Objects and wires come and go while the stream's callbacks arrive.
  for (int k = 0; k < 50; ++k) {
    EXPECT_EQ(engine.askLine("_newobj=oscil"), "ok:2");
    EXPECT_EQ(engine.askLine("_newwire=2,30,0,10"), "ok");
    EXPECT_EQ(engine.askLine("_delobj=2"), "ok");
  }
  auto figures = [&] { return test::parseStats(engine.askLine("_xdstats")); };
  const auto during = figures();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto later = figures();
  EXPECT_GT(later.blocks, during.blocks) << "the callback plays the patch it had";
  engine.askLine("_loadoff");
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");  // the load's end set the defaults again
  EXPECT_EQ(engine.askLine("_open"), "ok");
  EXPECT_TRUE(eventually([&] { return figures().blocks > 10; }, 10000));
  EXPECT_EQ(engine.askLine("_close"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"), "");
  EXPECT_EQ(engine.finish(), 0);
}

// Loads while the stream plays, on a JACK dummy server at 64 frames with every core kept busy:
// a load is one change of structure, so the callback never waits for it, and the loaded patch
// is complete in its first block.
// One load: the objects of the previous load (ids 2 to 13) go, and a table oscillator of 65536
// samples through eight low-pass filters comes, wired to audioOut (id 0) and recorded from its
// first block into `recording`. The ids come back the same every time: a new object takes the
// lowest free id.
std::vector<std::string> loadCommands(int k, const std::string& recording) {
  std::vector<std::string> c{"_loadon"};
  if (k > 0) {
    c.push_back("_kon=13," + bitsOf(0) + ",0");  // the recording of the last load ends
    for (int id = 13; id >= 2; --id)
      c.push_back("_delobj=" + std::to_string(id));
  }
  c.insert(c.end(), {"_newobj=table", "2,text:harm 65536 1 0.5 0.33 0.25", "_newobj=oscil",
                     "_newwire=2,40,3,20", "_kon=3," + bitsOf(-1) + ",1", "_newobj=+",
                     "4,text:_UP", "4,text:_UP", "4,text:_UP",
                     "_kon=4," + bitsOf(float(220 + 5 * k)) + ",0", "_newwire=4,30,3,10"});
  for (int f = 0; f < 8; ++f) {
    const std::string id = std::to_string(5 + f);
    c.push_back("_newobj=lopass");
    c.push_back("_kon=" + id + "," + bitsOf(6000) + ",0");
    c.push_back("_newwire=" + std::to_string(f == 0 ? 3 : 4 + f) + ",30," + id + ",10");
  }
  c.insert(c.end(), {"_newobj=audioToDisk", "13,text:" + recording, "_newwire=12,30,13,10",
                     "_kon=13," + bitsOf(1) + ",0", "_newwire=12,30,0,10",
                     "_newwire=12,30,0,11", "_loadoff"});
  return c;
}

double rmsOf(const WavFile& wav, std::size_t from, std::size_t frames) {
  double squares = 0;
  for (std::size_t f = from; f < from + frames; ++f)
    squares += double(wav.samples[f]) * wav.samples[f];
  return std::sqrt(squares / double(frames));
}

TEST(JackCallbackRole, FiftyLoadsWhilePlayingOnABusyMachineDropNoBlock) {
  TempDir dir;
  JackServer jack(dir, 2, 44100, 64);
  EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
  ASSERT_EQ(engine.askLine("_setbuffersize 64"), "");
  ASSERT_EQ(engine.askLine("_newobj=audioOut"), "ok:0");
  ASSERT_EQ(engine.askLine("_open"), "ok");  // makes the summing object, id 1
  ASSERT_TRUE(
      eventually([&] { return jack.ports().find("vek:out_0") != std::string::npos; }, 30000))
      << jack.ports() << engine.stderrText();

  // A spinning process for every core this test may run on, as long as the loads go on. Where
  // real-time scheduling is refused, the server and the engine's threads compete with them as
  // equals, and a spinner may preempt anything at any tick: they spin at the lowest priority.
  cpu_set_t cores;
  const int coreCount = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 2;
  const bool realTime = test::run({"chrt", "-f", "1", "true"}, {}, dir).code == 0;
  // One process each, which ends by itself after a minute should this test be killed before it
  // ends them (bash counts SECONDS itself: nothing is started per turn).
  std::vector<std::string> spin{"bash", "-c", "while [ $SECONDS -lt 60 ]; do :; done"};
  if (!realTime) spin.insert(spin.begin(), {"nice", "-n", "19"});
  std::vector<std::unique_ptr<Child>> spinners;
  for (int k = 0; k < std::max(2, coreCount); ++k)
    spinners.push_back(
        std::make_unique<Child>(spin, std::vector<std::string>{}, "/dev/null", "/dev/null"));

  const auto before = parseStats(engine.askLine("_xdstats"));
  constexpr int kLoads = 50;
  for (int k = 0; k < kLoads; ++k) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& command :
         loadCommands(k, dir.file("load" + std::to_string(k) + ".wav"))) {
      const std::string reply = engine.askLine(command);
      ASSERT_FALSE(reply.starts_with("_") && reply != command) << command << ": " << reply;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(200));  // 5 loads a second
  }
  const auto after = parseStats(engine.askLine("_xdstats"));
  spinners.clear();
  EXPECT_EQ(engine.askLine("_kon=13," + bitsOf(0) + ",0"), "ok");
  EXPECT_EQ(engine.askLine("_close"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"), "");
  EXPECT_EQ(engine.finish(), 0);

  EXPECT_GT(after.blocks, before.blocks + 1000) << "the stream played through the loads";
  EXPECT_EQ(after.dropouts, before.dropouts) << "a load held the callback";
  for (int k = 0; k < kLoads; ++k) {
    SCOPED_TRACE(k);
    const WavFile rec = readWav(dir.file("load" + std::to_string(k) + ".wav"));
    ASSERT_TRUE(rec.valid);
    ASSERT_EQ(rec.channels, 1);
    ASSERT_GT(rec.frames(), 2048u);
    // The oscillator had its table in the loaded patch's first block: that block sounds as
    // loudly as the ones after it (an RMS of about 0.8).
    EXPECT_GT(rmsOf(rec, 0, 64), 0.4);
    EXPECT_GT(rmsOf(rec, 1024, 1024), 0.4);
  }
}

// A patch split over four threads keeps playing through structural edits: every callback block
// is computed, none is played as silence for a held patch, and _xdstats names the four threads.
TEST(JackCallbackRole, EditsWhileSeveralThreadsComputeTheBlocksCauseNoDropout) {
  TempDir dir;
  JackServer jack(dir, 2);
  std::vector<std::string> env = jack.env();
  env.push_back("VEK_DSP_THREADS=4");
  EngineProcess engine(EngineProcess::Mode::Console, {}, env);
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
  EXPECT_EQ(engine.askLine("_setbuffersize 256"), "");
  engine.askLine("_loadon");
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:0");
  constexpr int kVoices = 400;
  for (int v = 1; v <= kVoices; ++v) {
    const std::string id = std::to_string(v);
    EXPECT_EQ(engine.askLine("_newobj=sinus"), "ok:" + id);
    engine.askLine("_kin=" + id + ",1128792064");  // 200 Hz
    EXPECT_EQ(engine.askLine("_newwire=" + id + ",30,0," + (v % 2 ? "10" : "11")), "ok");
  }
  engine.askLine("_loadoff");
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
  EXPECT_EQ(engine.askLine("_setbuffersize 256"), "");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  auto stats = [&] { return engine.askLine("_xdstats"); };
  ASSERT_TRUE(eventually([&] { return test::parseStats(stats()).blocks > 20; }, 30000))
      << stats() << engine.stderrText();
  const std::string line = stats();
  EXPECT_NE(line.find(" threads 4 shares "), std::string::npos) << line;
  const auto before = test::parseStats(line);
  for (int k = 0; k < 100; ++k) {
    const std::string id = std::to_string(kVoices + 2);  // the summing object took kVoices + 1
    EXPECT_EQ(engine.askLine("_newobj=sinus"), "ok:" + id);
    EXPECT_EQ(engine.askLine("_newwire=" + id + ",30,0,10"), "ok");
    EXPECT_EQ(engine.askLine("_delobj=" + id), "ok");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto after = test::parseStats(stats());
  EXPECT_GT(after.blocks, before.blocks + 10);
  EXPECT_EQ(after.dropouts, 0u) << stats();
  EXPECT_EQ(engine.askLine("_close"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"), "");
  EXPECT_EQ(engine.finish(), 0);
}

// A HOME whose .asoundrc has a capture PCM reading `in.raw` and a playback PCM writing
// `out.raw`, both exact and unpaced.
std::vector<std::string> alsaHome(const TempDir& dir) {
  test::writeFile(
      dir.file(".asoundrc"),
      "pcm.vekfile {\n type file\n slave.pcm \"null\"\n file \"" + dir.file("out.raw") +
          "\"\n format \"raw\"\n hint { show on description \"Vek test file\" }\n}\n"
          "pcm.vekin {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n"
          " infile \"" +
          dir.file("in.raw") +
          "\"\n format \"raw\"\n"
          " hint { show on description \"Vek test capture\" }\n}\n"
          "pcm.veknull {\n type null\n hint { show on description \"Vek test null\" }\n}\n");
  // No JACK server is asked for: the callback role has no devices here.
  return {"HOME=" + dir.path().string(), "JACK_NO_START_SERVER=1",
          "JACK_DEFAULT_SERVER=vek-none-" + std::to_string(getpid())};
}

TEST(AlsaBlockingRole, TheClockThreadCopiesCaptureToPlayback) {
  TempDir dir;
  auto env = alsaHome(dir);
  std::vector<int16_t> captured(2 * 44100);
  for (std::size_t k = 0; k < captured.size(); ++k)
    captured[k] = int16_t(int(k * 37 % 40000) - 20000 + (k % 2 ? 0 : 1));
  for (int16_t& v : captured)
    if (v == 0) v = 1;
  test::writeFile(dir.file("in.raw"),
                  std::string(reinterpret_cast<const char*>(captured.data()), captured.size() * 2));
  EngineProcess engine(EngineProcess::Mode::Console, {}, env);
  EXPECT_EQ(engine.askLine("_newobj=audioIn"), "ok:0");
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:1");
  int in = findPort(engine, 0, "Vek test capture (vekin)");
  int out = findPort(engine, 1, "Vek test file (vekfile)");
  ASSERT_GT(in, 0);
  ASSERT_GT(out, 0);
  EXPECT_EQ(engine.askLine("0,text:setport " + std::to_string(in)), "");
  EXPECT_EQ(engine.askLine("1,text:setport " + std::to_string(out)), "");
  EXPECT_EQ(engine.askLine("1,text:setbuf 2"), "");
  EXPECT_EQ(engine.askLine("_newwire=0,30,1,10"), "ok");
  EXPECT_EQ(engine.askLine("_newwire=0,31,1,11"), "ok");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  ASSERT_TRUE(eventually(
      [&] {
        return std::filesystem::exists(dir.file("out.raw")) &&
               std::filesystem::file_size(dir.file("out.raw")) > captured.size() * 2 + 8192;
      },
      60000))
      << engine.stderrText();
  EXPECT_EQ(engine.askLine("_close"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"), "");
  EXPECT_EQ(engine.finish(), 0);

  std::string raw = test::readFile(dir.file("out.raw"));
  std::vector<int16_t> played(raw.size() / 2);
  std::memcpy(played.data(), raw.data(), played.size() * 2);
  // Blocks computed before the devices opened are silent; the capture follows.
  std::size_t start = 0;
  while (start < played.size() && played[start] == 0)
    ++start;
  ASSERT_EQ(start % 1024, 0u);
  ASSERT_GE(played.size() - start, captured.size());
  for (std::size_t k = 0; k < captured.size(); ++k)
    ASSERT_NEAR(played[start + k], captured[k], 1) << k;
}

// An unpaced playback PCM (the file PCM over the null PCM, which takes every period at once),
// the null PCM through PortAudio's blocking stream (the ring role, "DS: "), and no PCM at all: the
// clock thread keeps real time either way, counted in blocks per second after the start. It used to
// compute millions of blocks a second at real-time priority. While it plays, every engine thread
// carries its own name.
TEST(AlsaBlockingRole, AnUnpacedDeviceAndNoDeviceKeepRealTime) {
  for (const char* device : {"Vek test file (vekfile)", "DS: veknull", ""}) {
    SCOPED_TRACE(*device ? device : "no device");
    TempDir dir;
    EngineProcess engine(EngineProcess::Mode::Console, {}, alsaHome(dir));
    EXPECT_EQ(engine.askLine("_setbuffersize 16"), "");
    EXPECT_EQ(engine.askLine("_newobj=sinus"), "ok:0");
    EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:1");
    if (*device) {
      const int out = findPort(engine, 1, device);
      ASSERT_GT(out, 0);
      EXPECT_EQ(engine.askLine("1,text:setport " + std::to_string(out)), "");
      EXPECT_EQ(engine.askLine("_newwire=0,30,1,10"), "ok");
    } else {
      EXPECT_EQ(engine.askLine("_newobj=delay1"), "ok:2");
      EXPECT_EQ(engine.askLine("_newwire=0,30,2,10"), "ok");
    }
    EXPECT_EQ(engine.askLine("_open"), "ok");
    auto blocks = [&] { return test::parseStats(engine.askLine("_xdstats")).blocks; };
    ASSERT_TRUE(eventually([&] { return blocks() > 100; }, 10000));
    const auto names = threadNames(engine.pid());
    EXPECT_EQ(names.count("vek-control"), 1u);
    EXPECT_EQ(names.count("vek-clock"), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned long long b0 = blocks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const unsigned long long b1 = blocks();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double realTime = seconds * 44100.0 / 16.0;
    // Real time is 2756 blocks a second; a busy machine may fall behind, none may run ahead.
    EXPECT_LT(double(b1 - b0), 1.2 * realTime + 600) << b1 - b0 << " blocks in " << seconds << " s";
    EXPECT_GT(double(b1 - b0), 0.2 * realTime) << b1 - b0 << " blocks in " << seconds << " s";
    EXPECT_EQ(engine.askLine("_close"), "ok");
    EXPECT_EQ(engine.finish(), 0);
  }
}

// At a sample rate of a few hertz a device's period lasts a minute, and an edit that holds the
// engine waits for the block that sleeps in its transfer: the sleep is bounded, so the variant
// step (a hold) is answered at once instead of after the period (73 s at 7 Hz).
TEST(AlsaBlockingRole, AnEditIsAnsweredSoonAtATinySampleRate) {
  TempDir dir;
  EngineProcess engine(EngineProcess::Mode::Console, {}, alsaHome(dir));
  EXPECT_EQ(engine.askLine("_setsamplerate 7"), "");
  EXPECT_EQ(engine.askLine("_newobj=sinus"), "ok:0");
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:1");
  const int out = findPort(engine, 1, "Vek test file (vekfile)");
  ASSERT_GT(out, 0);
  EXPECT_EQ(engine.askLine("1,text:setport " + std::to_string(out)), "");
  EXPECT_EQ(engine.askLine("_newwire=0,30,1,10"), "ok");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  // A few blocks fill the device's buffer; the next transfer sleeps out its period.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    engine.askLine(k % 2 ? "1,text:_UP" : "1,text:_DWN");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  EXPECT_EQ(engine.askLine("_close"), "ok");
  EXPECT_EQ(engine.finish(), 0);
}

// The real-time priority (0: normal scheduling) of each of the engine's threads, by name (the
// highest where several share one), from /proc/PID/task/TID/stat: rt_priority is field 40,
// policy 41 (counted from 1; the name in parentheses is field 2).
std::map<std::string, int> realTimePriorities(pid_t pid) {
  std::map<std::string, int> priorities;
  for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                              std::to_string(pid) / "task")) {
    const std::string stat = test::readFile(task.path() / "stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 39) continue;
    const int rtPriority = std::stoi(f[37]), policy = std::stoi(f[38]);
    int& p = priorities[stat.substr(open + 1, close - open - 1)];
    p = std::max(p, policy == SCHED_FIFO || policy == SCHED_RR ? rtPriority : 0);
  }
  return priorities;
}

// The audio thread waits for the control thread when both want one object: while a device plays
// at a real-time priority (the JACK callback's, the clock thread's on ALSA), the control thread
// runs just below it, and back on normal scheduling once processing stops. Where the process
// may not raise priorities, everything stays on normal scheduling and plays as well.
TEST(RealTimePriorities, TheControlThreadRunsJustBelowTheAudioThreadWhileADevicePlays) {
  for (const bool jack : {true, false}) {
    SCOPED_TRACE(jack ? "JACK callback" : "ALSA file PCM");
    TempDir dir;
    std::unique_ptr<JackServer> server;
    std::vector<std::string> env = alsaHome(dir);
    if (jack) {
      server = std::make_unique<JackServer>(dir, 2);
      env = server->env();
    }
    EngineProcess engine(EngineProcess::Mode::Console, {}, env);
    if (jack) EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
    EXPECT_EQ(engine.askLine("_newobj=sinus"), "ok:0");
    EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:1");
    if (!jack) {
      const int out = findPort(engine, 1, "Vek test file (vekfile)");
      ASSERT_GT(out, 0);
      EXPECT_EQ(engine.askLine("1,text:setport " + std::to_string(out)), "");
    }
    EXPECT_EQ(engine.askLine("_newwire=0,30,1,10"), "ok");
    EXPECT_EQ(engine.askLine("_open"), "ok");
    const char* audio = jack ? "vek-audio" : "vek-clock";
    int audioPriority = 0;
    // The clock thread finds its device within a few dozen blocks; each thread follows within
    // a cycle.
    const bool settled = eventually(
        [&] {
          const auto p = realTimePriorities(engine.pid());
          if (!p.count(audio) || !p.count("vek-control")) return false;
          audioPriority = p.at(audio);
          return audioPriority > 1 ? p.at("vek-control") == audioPriority - 1
                                   : p.at("vek-control") == 0;
        },
        10000);
    const auto playing = realTimePriorities(engine.pid());
    EXPECT_TRUE(settled) << audio << " " << audioPriority << ", vek-control "
                         << playing.at("vek-control");
    EXPECT_EQ(playing.at("vek-engine"), 0) << "the command thread between commands";
    EXPECT_EQ(engine.askLine("_close"), "ok");
    EXPECT_TRUE(
        eventually([&] { return realTimePriorities(engine.pid()).at("vek-control") == 0; }, 10000));
    EXPECT_EQ(engine.askLine("_geterror"), "");
    EXPECT_EQ(engine.finish(), 0);
  }
}

TEST(AudioToDiskRecording, AKilledEngineLeavesAReadableWav) {
  TempDir dir;
  auto env = alsaHome(dir);
  EngineProcess engine(EngineProcess::Mode::Console, {}, env);
  EXPECT_EQ(engine.askLine("_newobj=audioIn"), "ok:0");
  EXPECT_EQ(engine.askLine("_newobj=audioToDisk"), "ok:1");
  EXPECT_EQ(engine.askLine("1,text:" + dir.file("take.wav")), "");
  EXPECT_EQ(engine.askLine("1,text:_UP"), "");
  EXPECT_EQ(engine.askLine("_newwire=0,30,1,10"), "ok");
  EXPECT_EQ(engine.askLine("_newwire=0,31,1,11"), "ok");
  EXPECT_EQ(engine.askLine("_kon=1," + bitsOf(1.0f) + ",0"), "ok");
  EXPECT_EQ(engine.askLine("_open"),
            "ok");  // audioIn's default device may fail: silence is recorded
  const uintmax_t threeSeconds = 3 * 44100 * 4;
  ASSERT_TRUE(eventually(
      [&] {
        return std::filesystem::exists(dir.file("take.wav")) &&
               std::filesystem::file_size(dir.file("take.wav")) > threeSeconds;
      },
      120000))
      << engine.stderrText();
  engine.signal(SIGKILL);
  EXPECT_EQ(engine.wait(10000), 128 + SIGKILL);
  auto wav = test::readWav(dir.file("take.wav"));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_LE(44 + wav.dataSize, wav.fileSize);
  EXPECT_LE(wav.fileSize - 44 - wav.dataSize, 44100u * 4);
  EXPECT_GE(wav.dataSize, 2u * 44100 * 4);
  auto info = test::run({"soxi", "-s", dir.file("take.wav")}, {}, dir);
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(std::stoul(info.out), wav.dataSize / 4);
}

// What the sound libraries print while the engine looks for devices: ALSA without a card (here
// a default PCM on a card that does not exist) and JACK without a server say dozens of lines at
// every "_open". Standard error stays free of them unless the engine was started with --verbose.
std::string stderrOfAnOpen(const TempDir& home, bool verbose) {
  std::vector<std::string> args{"_engine742"};
  if (verbose) args.push_back("--verbose");
  EngineProcess engine(EngineProcess::Mode::Console, args,
                       {"HOME=" + home.path().string(), "JACK_NO_START_SERVER=1",
                        "JACK_DEFAULT_SERVER=vek-no-such-server"});
  std::ifstream patch(VEK_SOURCE_DIR "/examples/sine.vek");
  for (std::string line; std::getline(patch, line);)
    if (!line.empty() && line[0] != '#') engine.askLine(line);
  engine.askLine("_open");
  engine.askLine("_close");
  // Every port name is looked up as well.
  engine.askLine("2,text:setport 1");
  engine.askLine("_open");
  engine.askLine("_close");
  EXPECT_EQ(engine.finish(), 0);
  return engine.stderrText();
}

TEST(LibraryMessages, StayOffStandardErrorUnlessVerbose) {
  TempDir home;
  writeFile(home.file(".asoundrc"),
            "pcm.!default { type hw card 7 }\nctl.!default { type hw card 7 }\n");
  const std::string quiet = stderrOfAnOpen(home, false);
  EXPECT_EQ(quiet.find("ALSA"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("server"), std::string::npos) << quiet;
  const std::string verbose = stderrOfAnOpen(home, true);
  EXPECT_NE(verbose.find("ALSA lib"), std::string::npos) << verbose;
}

}  // namespace
}  // namespace vek::test

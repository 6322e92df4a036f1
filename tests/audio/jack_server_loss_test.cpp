// A JACK server that goes away while the engine plays through it, killed for real: the engine
// must notice, say so through "_geterror", stop at once on "_close" and end cleanly.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

constexpr const char* kGone =
    "audio:: the JACK server has gone away; the audio stream has stopped.,0";
constexpr const char* kRestart =
    "audio:: the JACK server has gone away; restart Vek to play through JACK again.,0";

// An oscil playing through the server at 48000 Hz in blocks of 256, until its port shows.
void playOscillatorThrough(JackServer& jack, EngineProcess& engine) {
  for (const char* command : {"_setsamplerate 48000", "_setbuffersize 256"})
    EXPECT_EQ(engine.askLine(command), "");
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:0");
  EXPECT_EQ(engine.askLine("_newobj=oscil"), "ok:1");
  EXPECT_EQ(engine.askLine("_newwire=1,30,0,10"), "ok");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  ASSERT_TRUE(
      eventually([&] { return jack.ports().find("vek:out_0") != std::string::npos; }, 30000))
      << jack.ports() << engine.stderrText();
}

TEST(JackCallbackRole, AServerThatGoesAwayIsReportedAndTheEngineStaysResponsive) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    auto jack = std::make_unique<JackServer>(dir);  // restarted below
    EngineProcess engine(EngineProcess::Mode::Console, {}, jack->env());
    for (const char* command : {"_setsamplerate 48000", "_setbuffersize 256"})
      EXPECT_EQ(engine.askLine(command), "");
    EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:0");
    EXPECT_EQ(engine.askLine("_newobj=oscil"), "ok:1");
    EXPECT_EQ(engine.askLine("_newwire=1,30,0,10"), "ok");
    EXPECT_EQ(engine.askLine("_open"), "ok");
    ASSERT_TRUE(
        eventually([&] { return jack->ports().find("vek:out_0") != std::string::npos; }, 30000))
        << jack->ports() << engine.stderrText();
    EXPECT_EQ(engine.askLine("_geterror"), "");

    jack->kill(sig);
    std::string message;
    EXPECT_TRUE(eventually(
        [&] {
          message = engine.askLine("_geterror");
          return !message.empty();
        },
        10000));
    EXPECT_EQ(message, kGone);
    // Without the server a stop must not wait for callbacks that never come.
    EXPECT_EQ(engine.askLine("_close", 10000), "ok");
    EXPECT_EQ(engine.askLine("_xdstats").rfind("blocks ", 0), 0u);
    // PortAudio's JACK client is lost for this process: even with a new server a start says
    // what to do instead of failing somewhere inside PortAudio.
    jack->restart();
    EXPECT_EQ(engine.askLine("_open", 10000), "ok");
    EXPECT_EQ(engine.askLine("_geterror"), kRestart);
    EXPECT_EQ(engine.askLine("_close", 10000), "ok");
    EXPECT_EQ(engine.finish(20000), 0) << engine.stderrText();
    EXPECT_EQ(engine.stderrText().find("Assertion"), std::string::npos) << engine.stderrText();
  }
}

// A server killed just before "_close", before the engine has heard of it: PortAudio's JACK host
// API may fail an assertion while it stops and closes the stream (it does when the server dies
// while the stop waits for it). The engine keeps serving, and the device's failure reaches the
// editor as an error. A few runs, as the order of events varies.
TEST(JackCallbackRole, AServerKilledJustBeforeCloseLeavesTheEngineServing) {
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    TempDir dir;
    JackServer jack(dir);
    EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
    playOscillatorThrough(jack, engine);
    if (HasFatalFailure()) return;
    // Killed before "_close" (runs 0 and 1), or stopped before and killed while the stop
    // waits for it (runs 2 and 3).
    if (run < 2) {
      jack.kill(SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * run));
      engine.sendLine("_close");
    } else {
      jack.signal(SIGSTOP);
      engine.sendLine("_close");
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * run));
      jack.kill(SIGKILL);
    }
    EXPECT_EQ(engine.readLine(30000), "ok") << engine.stderrText();
    EXPECT_EQ(engine.askLine("_xdstats").rfind("blocks ", 0), 0u) << engine.stderrText();
    const std::string error = engine.askLine("_geterror");
    // A stop that went through before PortAudio's client heard of the loss may leave it unsaid.
    if (run >= 2 || !error.empty()) EXPECT_EQ(error, kGone);
    EXPECT_EQ(engine.askLine("_geterror"), "");
    jack.restart();
    EXPECT_EQ(engine.askLine("_open", 10000), "ok");
    EXPECT_EQ(engine.askLine("_geterror"), kRestart);
    EXPECT_EQ(engine.finish(20000), 0) << engine.stderrText();
  }
}

// PortAudio's JACK client dies with its server whether or not a stream runs; ending the engine
// must not touch it then.
TEST(JackCallbackRole, AServerThatGoesAwayWhileStoppedLetsTheEngineEndCleanly) {
  TempDir dir;
  JackServer jack(dir);
  EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
  EXPECT_EQ(engine.askLine("_newobj=audioOut"), "ok:0");  // PortAudio meets the server here
  jack.kill(SIGKILL);
  jack.restart();
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
  EXPECT_EQ(engine.askLine("_open"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"), kRestart);
  EXPECT_EQ(engine.askLine("_close", 10000), "ok");
  EXPECT_EQ(engine.finish(20000), 0) << engine.stderrText();
  EXPECT_EQ(engine.stderrText().find("Assertion"), std::string::npos) << engine.stderrText();
}

// End of input while the server dies, before the engine has heard of it: the server stops
// answering, the engine's input ends, then the server is killed. Whatever PortAudio's client
// makes of that (its JACK host API fails an assertion while it closes), the engine ends with exit
// code 0. Three runs, as the order of events varies, and one where the server lives on.
TEST(JackCallbackRole, EndOfInputWhileTheServerDiesEndsWithExitCodeZero) {
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    TempDir dir;
    JackServer jack(dir);
    EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
    playOscillatorThrough(jack, engine);
    if (HasFatalFailure()) return;
    if (run == 3) {
      // The server lives on: the stream left to the system calls back until the process is gone.
      EXPECT_EQ(engine.finish(30000), 0) << engine.stderrText();
      EXPECT_EQ(engine.stderrText().find("runtime error"), std::string::npos)
          << engine.stderrText();
      continue;
    }
    jack.signal(SIGSTOP);
    engine.closeInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (run + 1)));
    jack.kill(SIGKILL);
    // PortAudio may still say on standard error that its assertion failed while it closed.
    EXPECT_EQ(engine.wait(30000), 0) << engine.stderrText();
    jack.restart();  // frees the killed server's entry in the machine's JACK registry
  }
}

}  // namespace
}  // namespace vek::test

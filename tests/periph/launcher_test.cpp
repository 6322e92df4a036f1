// application against a real child program (python) printing value lines, and clipClap's
// clamp in both variants.
#include "periph/launcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "tests/periph/periph_test_support.h"
#include "tests/support/failure_text.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

// The buffer carries the text in and the answer out, so `text` has to fit into kObjectTextCapacity
// together with its terminating zero.
std::string say(PatchObject& object, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  object.conversate(buffer);
  return buffer;
}

class ApplicationObject : public ::testing::Test {
 protected:
  // A program that prints `lines` (python string literal contents) and then waits for its
  // input to close.
  void startPrinting(const std::string& lines) {
    // `lines` is pasted between the parentheses of the write call, so it needs its own Python
    // quotes. It may also close that call and go on with more statements, as
    // TheLatestValueComesFirst does.
    const std::string script = folder_.file("print.py");
    std::ofstream(script) << "import sys\nsys.stdout.write(" << lines
                          << ")\nsys.stdout.flush()\nsys.stdin.read()\n";
    // The text only sets the command line; the 1 at the first input starts the program.
    say(app_, "python3 " + script);
    app_.kin(1, 0);
  }
  float next(int port) {
    // NaN equals no expected value, so a wait that runs out also fails the caller's comparison.
    float v = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(awaitPolledValue(app_, port, v)) << "no value on output " << port;
    return v;
  }

  // Members are destroyed in reverse order, so app_ goes before the folder that holds its script.
  TempDir folder_;
  Application app_;
};

TEST_F(ApplicationObject, ValueLinesReachTheirOutputs) {
  // After '<' come pairs of output number and value: 0.5 for output 0 and 0.25 for output 1.
  startPrinting("'< 0 0.5 1 0.25\\n'");
  EXPECT_EQ(next(0), 0.5f);
  EXPECT_EQ(next(1), 0.25f);
}

TEST_F(ApplicationObject, TheLatestValueComesFirst) {
  // The second line arrives in two pieces and is joined at its line feed.
  startPrinting(
      "'< 0 1\\n< 0 '); sys.stdout.flush(); import time; time.sleep(0.05); "
      "sys.stdout.write('2\\n< 9 7\\n'");
  float v;
  // Output 9 is set by the last line, so once it delivers, both values for output 0 have arrived.
  // Asking output 0 first could return 1 before the 2 was there.
  EXPECT_EQ(next(9), 7.0f);
  EXPECT_EQ(next(0), 2.0f);
  EXPECT_EQ(next(0), 1.0f);
  EXPECT_FALSE(app_.kout(&v, 0));
}

TEST_F(ApplicationObject, OutputNumbersCountModuloTenAndALoneWordIsIgnored) {
  // 13 modulo 10 is output 3. The 7 has no value after it, so output 7 stays silent.
  startPrinting("'<13 4.5 7\\n'");
  EXPECT_EQ(next(3), 4.5f);
  float v;
  EXPECT_FALSE(app_.kout(&v, 7));
}

TEST_F(ApplicationObject, AStackHoldsFifteenValuesAndResetEmptiesIt) {
  std::string line = "'<";
  // Twenty values go to output 2, but the readout runs from 15 down to 1: a full stack keeps what
  // it has and drops 16 to 20.
  for (int i = 1; i <= 20; ++i)
    line += " 2 " + std::to_string(i);
  startPrinting(line + "\\n< 5 1\\n'");
  EXPECT_EQ(next(5), 1.0f);  // both lines are taken by now
  for (int i = 15; i >= 1; --i)
    EXPECT_EQ(next(2), float(i));
  float v;
  EXPECT_FALSE(app_.kout(&v, 2));
  // This time the value line is given as text, and reset() must leave nothing to poll on output 4.
  say(app_, "< 4 1 4 2");
  app_.reset();
  EXPECT_FALSE(app_.kout(&v, 4));
}

TEST_F(ApplicationObject, ClassPathAndMarkerReachTheProgramAsArguments) {
  setenv("CLASSPATH", "/opt/a b:/opt/c", 1);
  const std::string script = folder_.file("args.py");
  // The script does the comparing and reports through value lines: output 0 tells whether the
  // class path and x.txt came as two separate arguments, output 1 whether the last argument is the
  // marker. The test's command line does not contain the marker, so the object has to add it.
  std::ofstream(script) << "import sys, os\n"
                           "ok = sys.argv[1] == os.environ['CLASSPATH'] and sys.argv[2] == 'x.txt'"
                           "\nprint('< 0 %d 1 %d' % (ok, sys.argv[-1] == '"
                        << Application::kMarker << "'), flush=True)\nsys.stdin.read()\n";
  // The class path is put into the text before it is split: quotes keep its blank inside one
  // argument.
  say(app_, "python3 " + script + " \"%CLASSPATH%\" x.txt");
  app_.kin(1, 0);
  EXPECT_EQ(next(0), 1.0f);
  EXPECT_EQ(next(1), 1.0f);
  // The environment belongs to the whole process, so the variable is removed for later tests.
  unsetenv("CLASSPATH");
}

TEST_F(ApplicationObject, PrintedTextBecomesTheNextCommandLine) {
  startPrinting("'echo hello\\n'");
  EXPECT_TRUE(awaitCondition([&] {
    auto args = app_.arguments();
    // A printed line without '<' is taken as a command line. Its two words are compared, and the
    // third argument only counts towards the size.
    return args.size() == 3 && args[0] == "echo" && args[1] == "hello";
  }));
}

TEST_F(ApplicationObject, AProgramThatCannotStartIsReported) {
  say(app_, "/nonexistent/program");
  EXPECT_EQ(failureText([&] { app_.kin(1, 0); }),
            "application:: could not start your application.");
  // Stopping must also be possible after a failed start, when there is no program to end.
  app_.kin(0, 0);
}

TEST_F(ApplicationObject, RestartAndStopEndTheReaderWhileTheProgramRuns) {
  // There is no stop between the rounds, so each start replaces a program that is still waiting on
  // its input. The changing number shows that the value comes from the new one.
  for (int i = 0; i < 3; ++i) {
    startPrinting("'< 1 " + std::to_string(i) + "\\n'");
    EXPECT_EQ(next(1), float(i));
  }
  app_.kin(0, 0);
  float v;
  EXPECT_FALSE(app_.kout(&v, 1));
}

TEST_F(ApplicationObject, OutputsStepBetweenOneAndNine) {
  EXPECT_EQ(app_.controlOutCount, 1);
  say(app_, "_DWN");
  EXPECT_EQ(app_.controlOutCount, 1);
  // Twelve steps up from 1 would give 13; the count stops at 9 and the number of inputs is
  // unchanged.
  for (int i = 0; i < 12; ++i)
    say(app_, "_UP");
  EXPECT_EQ(app_.controlOutCount, 9);
  EXPECT_EQ(app_.controlInCount, 1);
}

// --- clipClap --------------------------------------------------------------------------------

TEST(ClipClapObject, ClampsControlValuesWithTheUpperBoundFirst) {
  // The rows with upper 0 and lower 1 have crossed bounds and show the order of the tests: 0.5 is
  // above 0 and gives 0, while -0.5 and 0 are not above it but lie below 1, so they give 1.
  const struct {
    float upper, lower, in, out;
  } cases[] = {
      {1, -1, 0.5f, 0.5f}, {1, -1, 1.5f, 1}, {1, -1, -3, -1}, {1, -1, 1, 1},
      {0, 1, 0.5f, 0},     {0, 1, -0.5f, 1}, {0, 1, 0, 1},    {10, 0, 12, 10},
  };
  for (const auto& c : cases) {
    ClipClap clip;
    // "_UP" selects the control variant, where input 2 takes the value. Inputs 0 and 1 only store
    // the bounds and return false.
    say(clip, "_UP");
    EXPECT_FALSE(clip.kin(c.upper, 0));
    EXPECT_FALSE(clip.kin(c.lower, 1));
    ASSERT_TRUE(clip.kin(c.in, 2));
    float v;
    ASSERT_TRUE(clip.kout(&v, 0));
    EXPECT_EQ(v, c.out) << c.upper << " " << c.lower << " " << c.in;
  }
}

TEST(ClipClapObject, AudioAndControlVariantsClampAlike) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> draw(-4, 4);
  ClipClap audio, control;
  say(control, "_UP");
  say(control, "_UP");  // a step into the variant in force changes nothing
  EXPECT_EQ(control.controlInCount, 3);
  constexpr int kBlock = 256;
  // process is given no length, so the block size has to be set before the first call and match
  // the arrays below.
  audio.setbuffersize(kBlock);
  for (int round = 0; round < 20; ++round) {
    // The bounds are drawn independently, so upper may fall below lower, and both variants must
    // then agree as well.
    const float upper = draw(random), lower = draw(random);
    for (ClipClap* c : {&audio, &control}) {
      c->kin(upper, 0);
      c->kin(lower, 1);
    }
    float in[kBlock], out[kBlock];
    for (float& x : in)
      x = draw(random);
    float* ins[] = {in};
    float* outs[] = {out};
    audio.process(ins, outs);
    for (int i = 0; i < kBlock; ++i) {
      control.kin(in[i], 2);
      float v;
      control.kout(&v, 0);
      ASSERT_EQ(out[i], v);
      ASSERT_EQ(v, in[i] > upper ? upper : in[i] < lower ? lower : in[i]);
    }
  }
  say(control, "_DWN");
  // Back in the audio variant the value comes in as audio, which leaves the two bounds as control
  // inputs and no control output.
  EXPECT_EQ(control.audioInCount, 1);
  EXPECT_EQ(control.controlInCount, 2);
  EXPECT_EQ(control.controlOutCount, 0);
}

}  // namespace
}  // namespace vek::test

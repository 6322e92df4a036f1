// The editor's channel over real pipes: record framing in pipe mode, lines in console mode, and
// the start token.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

using Mode = EngineProcess::Mode;

TEST(PipeChannel, RepliesAreExactRecordsWithZerosAfterTheText) {
  EngineProcess engine;
  std::string request = EngineProcess::record("_xdversion");
  // Garbage after the NUL must not come back in the reply.
  request.replace(100, 5, "XXXXX");
  engine.writeRaw(request.data(), request.size());
  std::string reply = engine.readRecord();
  ASSERT_EQ(reply.size(), 2048u);
  // The explicit length 4 makes the string include the zero after "145"; built from the pointer
  // alone it would stop at three characters.
  EXPECT_EQ(reply.substr(0, 4), std::string("145\0", 4));
  EXPECT_EQ(reply.find_first_not_of('\0', 4), std::string::npos);
}

// The cut at byte 700 lies behind the command and its NUL, so the text is already readable, but a
// request counts only once all 2048 bytes of its record are in.
TEST(PipeChannel, ARequestSplitAcrossWritesIsOneRecord) {
  EngineProcess engine;
  std::string request = EngineProcess::record("_xdversion");
  engine.writeRaw(request.data(), 700);
  engine.readAvailable(50);  // nothing may come back for a partial record
  engine.writeRaw(request.data() + 700, request.size() - 700);
  std::string reply = engine.readRecord();
  EXPECT_EQ(reply.substr(0, 3), "145");
}

// Record boundaries come from the byte count and not from the writes: the first 2048 bytes are one
// request, and the rest must be kept for the next.
TEST(PipeChannel, TwoRecordsInOneWriteGetTwoRepliesInOrder) {
  EngineProcess engine;
  std::string both = EngineProcess::record("_xdversion") + EngineProcess::record("_nonsense");
  engine.writeRaw(both.data(), both.size());
  EXPECT_EQ(engine.readRecord().substr(0, 3), "145");
  std::string second = engine.readRecord();
  EXPECT_EQ(second.substr(0, second.find('\0')), "_VekEngine:: command not found.");
}

TEST(PipeChannel, EndOfInputInsideARecordServesItLastAndExitsZero) {
  EngineProcess engine;
  std::string request = EngineProcess::record("_xdversion");
  // Twenty bytes hold the ten characters of "_xdversion" and the start of the padding; closing the
  // input then has to stand in for the rest of the record.
  engine.writeRaw(request.data(), 20);
  engine.closeInput();
  std::string reply = engine.readRecord();
  EXPECT_EQ(reply.size(), 2048u);
  EXPECT_EQ(reply.substr(0, 3), "145");
  // An empty string is how the end of the engine's output shows, so the cut record was answered
  // once and not twice.
  EXPECT_EQ(engine.readRecord(), "");
  EXPECT_EQ(engine.wait(), 0);
}

TEST(PipeChannel, ARecordWithoutNulEndsAtTheRecordsEnd) {
  EngineProcess engine;
  std::string request(2048, 'a');
  request[0] = '_';
  engine.writeRaw(request.data(), request.size());
  std::string reply = engine.readRecord();
  EXPECT_EQ(reply.substr(0, reply.find('\0')), "_VekEngine:: command not found.");
  // A normal request afterwards shows that the record without a NUL used up exactly its own 2048
  // bytes and left the framing aligned.
  EXPECT_EQ(engine.ask("_xdversion"), "145");
}

TEST(PipeChannel, ExitEndsTheProcessWithoutAReply) {
  EngineProcess engine;
  std::string request = EngineProcess::record("(exit)");
  engine.writeRaw(request.data(), request.size());
  EXPECT_EQ(engine.readRecord(), "");
  EXPECT_EQ(engine.wait(), 0);
}

// Unlike "(exit)", this ends the engine from outside and while an object still exists; the exit
// code has to be zero all the same.
TEST(PipeChannel, ClosingTheChannelEndsTheProcessWithZero) {
  EngineProcess engine;
  EXPECT_EQ(engine.ask("_newobj=s_rate"), "ok:0");
  engine.closeInput();
  EXPECT_EQ(engine.wait(), 0);
}

TEST(StartToken, WrongOrMissingTokenPrintsTheRefusalAndExitsZero) {
  // One case has a single argument that is no token, the other the right number of arguments with
  // a wrong token. Both end with code 0, so only stderr tells a refusal from a normal end.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--"}, std::vector<std::string>{"_engine743", "_engine743"}}) {
    EngineProcess engine(Mode::Pipe, args);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_EQ(engine.stderrText(), "This program cannot run in DOS mode.\n");
  }
}

TEST(StartToken, TheTokenIsASetting) {
  EngineProcess engine(Mode::Pipe, {"secret", "secret"}, {"VEK_START_TOKEN=secret"});
  EXPECT_EQ(engine.ask("_xdversion"), "145");
}

TEST(ConsoleChannel, OneLineFeedPerReplyAndEndOfInputExitsZero) {
  EngineProcess engine(Mode::Console, {"_engine742", "x"});
  // The third command has an empty reply, which still gets its line feed. That is why the expected
  // output ends in two of them, and it keeps replies and commands in step.
  std::string lines = "_xdversion\n_newobj=s_rate\n_setsamplerate 48000\n";
  engine.writeRaw(lines.data(), lines.size());
  engine.closeInput();
  EXPECT_EQ(engine.readAvailable(2000), "145\nok:0\n\n");
  EXPECT_EQ(engine.wait(), 0);
}

TEST(ConsoleChannel, OneCarriageReturnBeforeTheLineFeedIsNoPartOfTheCommand) {
  EngineProcess engine(Mode::Console);
  // Only the last carriage return before the line feed is dropped. In the second line the other
  // one stays in the command, which then is 'version\r' and unknown.
  std::string lines = "_xdversion\r\n_xdversion\r\r\n_xdversion\n";
  engine.writeRaw(lines.data(), lines.size());
  engine.closeInput();
  EXPECT_EQ(engine.readAvailable(2000),
            "145\nVekXtra():: the command 'version\r' is not found.\n145\n");
  EXPECT_EQ(engine.wait(), 0);
}

TEST(ConsoleChannel, ALongLineIsCutAndItsRestSkipped) {
  EngineProcess engine(Mode::Console);
  // The first line has 5006 characters, more than a reply or a record can hold.
  std::string line = "_xdfoo" + std::string(5000, 'y') + "\n_xdversion\n";
  engine.writeRaw(line.data(), line.size());
  engine.closeInput();
  std::string out = engine.readAvailable(2000);
  std::size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(out.starts_with("VekXtra():: the command 'fooyyy"));
  EXPECT_LT(first, 2048u);
  // Exactly one further reply may follow. If the rest of the long line were not skipped up to its
  // line feed, it would be answered as a command of its own before "_xdversion".
  EXPECT_EQ(out.substr(first + 1), "145\n");
  EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
}  // namespace vek::test

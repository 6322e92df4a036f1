#include "tables/disk_player.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.h"
#include "host/object_library.h"
#include "platform/clock.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"
#include "tests/tables/sound_test_support.h"

namespace vek::test {
namespace {

// One audioFromDisk in an engine that is not processing: the test thread plays the audio
// thread's part, block by block.
class AudioFromDiskTest : public ::testing::Test {
 protected:
  AudioFromDiskTest() : engine_(builtInObjects()) {
    const ObjectId id = engine_.createObject("audioFromDisk");
    // The engine owns the object, and player_ only points to it. A failed cast leaves null, which
    // the first test checks.
    player_ = dynamic_cast<AudioFromDisk*>(engine_.object(id));
  }

  std::string say(const std::string& text) {
    // The buffer starts out zeroed because string::copy adds no NUL; the text must be shorter than
    // the capacity. The result is the reply, "" when there is none, or "!" and the text of a
    // failure.
    std::vector<char> buffer(kObjectTextCapacity);
    text.copy(buffer.data(), text.size());
    try {
      return player_->conversate(buffer.data()) ? std::string(buffer.data()) : std::string();
    } catch (const Failure& f) {
      return "!" + f.text();
    }
  }
  std::string kin(float value, int port) {
    return failureText([&] { player_->kin(value, port); });
  }
  // One block; returns the left and right samples appended to `l` and `r`.
  void block(std::vector<float>& l, std::vector<float>& r, int frames = 64) {
    player_->setbuffersize(frames);
    // Filled with 9, so that a sample the player leaves unwritten stands out from silence.
    std::vector<float> a(std::size_t(frames), 9.0f), b(std::size_t(frames), 9.0f);
    float* outs[] = {a.data(), b.data()};
    player_->process(nullptr, outs);
    l.insert(l.end(), a.begin(), a.end());
    r.insert(r.end(), b.begin(), b.end());
  }
  // Reads the player's frame count for the last block: 64 for a full one, less at the end of a
  // file, 0 when nothing played.
  int quant() { return std::stoi(say("quant")); }

  std::string stereoFile(const std::string& name, int rate, const char* length = "3000s") {
    const std::string file = dir_.file(name);
    // The channels carry different tones, so swapped channels would show. A length such as "3000s"
    // counts samples, not seconds.
    tool(dir_, {"sox", "-r", std::to_string(rate), "-n", "-c", "2", "-b", "16", file, "synth",
                length, "sine", "300", "sine", "1234"});
    return file;
  }

  TempDir dir_;
  Engine engine_;
  AudioFromDisk* player_ = nullptr;
};

// The file's frames as the reader gives them.
std::vector<float> fileChannel(const std::string& file, int c) {
  SoundFileReader reader;
  reader.open(file, "test");
  std::vector<float> l(4096), r(4096), out;
  // Only the first `got` entries are new; the rest of the buffers may hold an earlier round.
  for (int got; (got = reader.read(l.data(), r.data(), 4096)) > 0;)
    out.insert(out.end(), (c ? r : l).begin(), (c ? r : l).begin() + got);
  return out;
}

TEST_F(AudioFromDiskTest, PlaysTheFileSampleForSampleAtItsOwnRate) {
  ASSERT_NE(player_, nullptr);
  const std::string file = stereoFile("a.wav", 44100);
  EXPECT_EQ(say(file), "");
  EXPECT_EQ(kin(1, 0), "");
  EXPECT_EQ(player_->currentFile(), 1.0f);
  std::vector<float> l, r;
  // 50 blocks are 3200 frames: the 3000 of the file, which end 56 frames into a block, and then
  // 200 of silence.
  for (int k = 0; k < 50; ++k)
    block(l, r);
  const std::vector<float> left = fileChannel(file, 0), right = fileChannel(file, 1);
  ASSERT_EQ(left.size(), 3000u);
  for (std::size_t k = 0; k < l.size(); ++k) {
    // Exact equality holds because no interpolation takes place at the file's own rate.
    ASSERT_EQ(l[k], k < 3000 ? left[k] : 0.0f) << k;
    ASSERT_EQ(r[k], k < 3000 ? right[k] : 0.0f) << k;
  }
}

// At half speed every output frame lies halfway or exactly on a file frame; the first comes from
// the zero before the file.
TEST_F(AudioFromDiskTest, InterpolatesLinearlyAtHalfSpeed) {
  const std::string file = stereoFile("b.wav", 22050);
  say(file);
  kin(1, 0);
  std::vector<float> l, r;
  for (int k = 0; k < 110; ++k)
    block(l, r);
  const std::vector<float> left = fileChannel(file, 0), right = fileChannel(file, 1);
  auto at = [](const std::vector<float>& x, long j) {
    return j < 0 || j >= long(x.size()) ? 0.0f : x[std::size_t(j)];
  };
  for (std::size_t k = 0; k < 6000; ++k) {
    // Output frame 0 has j = -1 and is the zero before the file, frame 1 is half of file frame 0,
    // frame 2 is file frame 0, and frame 3 is the mean of file frames 0 and 1.
    const long j = long(k / 2) - 1;
    const float wantL = k % 2 ? 0.5f * at(left, j + 1) + 0.5f * at(left, j) : at(left, j);
    const float wantR = k % 2 ? 0.5f * at(right, j + 1) + 0.5f * at(right, j) : at(right, j);
    ASSERT_NEAR(l[k], wantL, 1e-7) << k;
    ASSERT_NEAR(r[k], wantR, 1e-7) << k;
  }
  // And speed 0 holds the sample it is at.
  kin(1, 0);
  // Input 2 is the speed; the start just above put the player back at the beginning of the file.
  kin(0, 2);
  std::vector<float> hl, hr;
  block(hl, hr);
  for (float v : hl)
    EXPECT_EQ(v, hl[0]);
}

TEST_F(AudioFromDiskTest, EndModesRepeatGoOnOrStop) {
  const std::string a = stereoFile("a.wav", 44100, "100s"), b = stereoFile("b.wav", 44100, "100s");
  say("\"" + a + "\" " + b);
  EXPECT_EQ(player_->nameCount(), 2u);
  std::vector<float> l, r;
  // Repeat: after a block without frames the same file plays again from its start.
  kin(1, 1);
  kin(1, 0);
  block(l, r);
  // The 100 frames come as 64, then 36, then a block with none.
  EXPECT_EQ(quant(), 64);
  block(l, r);
  EXPECT_EQ(quant(), 36);
  block(l, r);
  EXPECT_EQ(quant(), 0);
  // The number of blocks until the file is open again is not fixed, so blocks are played until a
  // full one comes.
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<float> x, y;
        block(x, y);
        return quant() == 64;
      },
      5000));
  EXPECT_EQ(player_->currentFile(), 1.0f);
  // Go on: the second file follows; after the last one playback stops.
  kin(2, 1);
  // Starts with the second file, the last in the list, so the player stops when it ends.
  kin(2, 0);
  for (int k = 0; k < 3; ++k)
    block(l, r);
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<float> x, y;
        block(x, y);
        return player_->currentFile() == -1.0f;
      },
      5000));
  EXPECT_FALSE(engine_.messages().pop()) << "the end of the list is no error";
}

TEST_F(AudioFromDiskTest, AReopenThatFailsStopsWithoutThrowingFromTheBlock) {
  const std::string a = stereoFile("a.wav", 44100, "100s");
  say(a);
  kin(1, 1);
  kin(1, 0);
  // Removed only after playback has started: the first pass can still play, and it is the
  // reopening for the repeat that fails.
  std::filesystem::remove(a);
  std::vector<float> l, r;
  ASSERT_TRUE(eventually(
      [&] {
        block(l, r);
        return player_->currentFile() == -1.0f;
      },
      5000));
  // Read once the player shows -1, so the message has to be in the queue by then.
  auto message = engine_.messages().pop();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "audioFromDisk:: sample not found or invalid - " + a);
}

TEST_F(AudioFromDiskTest, InputsAndNameListsAreChecked) {
  const std::string a = stereoFile("a.wav", 44100, "100s");
  say(a);
  // The same name may be listed twice. That makes two entries, so 3 is the first number out of
  // range.
  say(a);
  EXPECT_EQ(kin(3, 0), "audioFromDisk: this filename number does not exist.");
  EXPECT_EQ(kin(-1, 0), "audioFromDisk: this filename number does not exist.");
  EXPECT_EQ(kin(200.5f, 2),
            "audioFromDisk:: the speed must be between 0.0 and 200.0 - use a table to do these "
            "kind of things");
  // Both ends of the speed range give the same text.
  EXPECT_EQ(kin(-0.5f, 2), kin(200.5f, 2));
  EXPECT_EQ(kin(101, 3), "audioFromDisk:: 4th input: only a number between 0 and 100 is allowed.");
  EXPECT_EQ(kin(-1, 4), "audioFromDisk:: 5th input: time can't be negative.");
  // Through libsndfile a WAV file seeks: half of 100 frames starts at frame 50.
  kin(1, 0);
  kin(50, 3);
  std::vector<float> l, r;
  block(l, r);
  const std::vector<float> left = fileChannel(a, 0);
  // The block gets the remaining 50 frames and 14 of silence.
  for (int k = 0; k < 64; ++k)
    EXPECT_EQ(l[std::size_t(k)], k < 50 ? left[std::size_t(50 + k)] : 0.0f) << k;
  // 0 stops playback and, unlike other numbers outside the list, is no error.
  EXPECT_EQ(kin(0, 0), "");
  EXPECT_EQ(player_->currentFile(), -1.0f);
  block(l, r);
  EXPECT_EQ(quant(), 0);

  std::string list;
  for (int k = 0; k < 129; ++k)
    list += "\"name " + std::to_string(k) + "\" ";
  // A single message with 129 names is refused as a whole, and the earlier list is gone as well.
  EXPECT_EQ(say(list), "!audioFromDisk:: it is not allowed to have more than 128 filenames.");
  EXPECT_EQ(player_->nameCount(), 0u);
  for (int k = 0; k < 128; ++k)
    say("n" + std::to_string(k));
  // Names added one at a time meet the same limit but give a different text.
  EXPECT_EQ(say("one more"), "!audioFromDisk: can't handle more than 128 files.");
  say("reset");
  EXPECT_EQ(player_->nameCount(), 0u);
  EXPECT_EQ(kin(1, 0), "audioFromDisk: this filename number does not exist.");
  // A name is accepted without looking for the file; the failure comes when it is started.
  say(dir_.file("missing.wav"));
  EXPECT_EQ(kin(1, 0), "audioFromDisk:: sample not found or invalid - " + dir_.file("missing.wav"));
  block(l, r);
  EXPECT_EQ(quant(), 0);
}

// A jump by time in an MP3 file plays from that time of what lame --decode gives: the
// information frame and the encoder's delay are not counted.
TEST_F(AudioFromDiskTest, AJumpInAnMp3FilePlaysFromThatTimeOfItsDecoding) {
  const std::string wav = dir_.file("m.wav"), mp3 = dir_.file("m.mp3");
  tool(dir_, {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2.5", "sine",
              "200-2000", "sine", "660", "gain", "-3"});
  tool(dir_, {"lame", "--quiet", wav, mp3});
  tool(dir_, {"lame", "--quiet", "--decode", mp3, dir_.file("d.wav")});
  const std::vector<int16_t> decoded = soxS16(dir_, dir_.file("d.wav"));
  say(mp3);
  player_->setsamplerate(44100);
  for (int seconds : {2, 1}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(kin(1, 0), "");
    EXPECT_EQ(kin(float(seconds), 4), "");
    std::vector<float> l, r;
    for (int k = 0; k < 20; ++k)
      block(l, r);
    for (std::size_t k = 0; k < l.size(); ++k) {
      const std::size_t at = (std::size_t(seconds) * 44100 + k) * 2;
      ASSERT_NEAR(l[k], float(decoded[at]) / 32767, 2.0f / 32767) << k;
      ASSERT_NEAR(r[k], float(decoded[at + 1]) / 32767, 2.0f / 32767) << k;
    }
  }
}

// No block makes a heap call, whatever decoder reads the file: vorbisfile builds its decoder in
// its first read, which the open does off the audio thread. Files of one and two channels at
// the file's rate (the direct path) and at another (the resampling path) play, restart at their
// end (end mode 1) and seek.
// A file number sent from inside a block opens its file at the control thread's next cycle, not
// on the audio thread (an open reads the file and makes the decoder).
TEST_F(AudioFromDiskTest, AFileNumberSentFromInsideABlockOpensAtTheNextControlCycle) {
  engine_.detachThreads();
  EXPECT_EQ(say(stereoFile("a.wav", 44100)), "");
  const ObjectId p = engine_.nextId();
  engine_.adopt(p, std::make_unique<Pusher>(engine_, p));  // sends 1, 2, ...
  engine_.newWire(p, 40, 0, 20);
  std::size_t heapCalls = 0;
  {
    AllocationCounter counter;
    engine_.computeBlock();
    heapCalls = counter.count();
  }
  EXPECT_EQ(heapCalls, 0u);
  EXPECT_NE(player_->currentFile(), 1.0f);
  engine_.runControlCycle();
  EXPECT_EQ(player_->currentFile(), 1.0f);
}

TEST_F(AudioFromDiskTest, BlocksMakeNoHeapCallsThroughRestartsAndSeeksInAnyFormat) {
  const struct {
    const char* ending;
    std::vector<std::string> make;  // the tool and its options; the input and output follow
  } formats[] = {
      {".ogg", {"oggenc", "-Q", "-o"}},  // output before input
      {".mp3", {"lame", "--quiet"}},
      {".flac", {"sox"}},
      {".wav", {"sox"}},
  };
  for (const auto& format : formats)
    for (const char* channels : {"1", "2"})
      for (int engineRate : {44100, 48000}) {
        SCOPED_TRACE(std::string(format.ending) + ", " + channels + " channels, engine at " +
                     std::to_string(engineRate));
        const std::string wav = dir_.file("source.wav"),
                          file = dir_.file(std::string("f") + channels + format.ending);
        tool(dir_, {"sox", "-n", "-r", "44100", "-c", channels, "-b", "16", wav, "synth", "0.15",
                    "sine", "440", "sine", "550"});
        std::vector<std::string> make = format.make;
        if (make[0] == "oggenc")
          make.insert(make.end(), {file, wav});
        else
          make.insert(make.end(), {wav, file});
        tool(dir_, make);
        say("reset");
        say(file);
        player_->setsamplerate(engineRate);
        EXPECT_EQ(kin(1, 1), "");
        EXPECT_EQ(kin(1, 0), "");
        constexpr int kFrames = 64;
        player_->setbuffersize(kFrames);
        std::vector<float> a(kFrames), b(kFrames);
        float* outs[] = {a.data(), b.data()};
        std::size_t heapCalls = 0;
        int restarts = 0, blocks = 0;
        bool silent = false;
        const uint32_t started = monotonicMs();
        while (restarts < 4 && monotonicMs() - started < 20000) {
          if (blocks == 50) EXPECT_EQ(kin(0, 4), "");  // a seek while playing
          {
            AllocationCounter counter;
            player_->process(nullptr, outs);
            heapCalls += counter.count();
          }
          ++blocks;
          const bool played = quant() > 0;
          if (silent && played) ++restarts;
          silent = !played;
          if (silent) sleepMs(1);  // the reopening thread's turn
        }
        EXPECT_EQ(restarts, 4);
        EXPECT_EQ(heapCalls, 0u) << blocks << " blocks";
        kin(0, 0);
      }
}

}  // namespace
}  // namespace vek::test

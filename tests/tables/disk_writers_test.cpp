/*
 * Checks sound recording and table saving by writing into temporary directories, reading the bytes
 * back and, in places, asking sox for a second opinion. The tests go from the bare WAV writer
 * through the recorder with its ring to the objects that drive them by messages and control
 * inputs. A recording is read back only after the recorder has finished or its object is
 * destroyed, because another thread completes the file. Whether libsndfile is used is settled once
 * per process, so tests that need one answer skip themselves when the other already holds.
 */
#include "tables/disk_writers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/engine.h"
#include "host/object_library.h"
#include "tables/wav_writer.h"
#include "tests/audio/audio_test_support.h"

namespace vek::test {
namespace {

using test::readWav;
using test::TempDir;

// A sawtooth that repeats every 1000 samples and runs from -0.5 to 0.499. It stays inside full
// scale, so no sample clips and a difference on reading back comes from the conversion alone. The
// count is in samples, not frames: stereo callers pass twice the frames.
std::vector<float> ramp(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t k = 0; k < samples; ++k)
    v[k] = float(k % 1000) / 1000.0f - 0.5f;
  return v;
}

// The rule is clip to [-1, 1], multiply by 32767 and drop the fraction. 0.5 gives 16383.5 and is
// stored as 16383, where rounding could give 16384; -0.5 gives -16383 by the same cut towards
// zero. Full scale is symmetric, so -32768 does not occur here, and NaN becomes silence.
TEST(WavWriter, SixteenBitConversionFollowsTheWritersRule) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {{1.0f, 32767},
                        {1.5f, 32767},
                        {-1.0f, -32767},
                        {-1.5f, -32767},
                        {0.5f, 16383},
                        {-0.5f, -16383},
                        {-0.00001f, 0},
                        {0.0f, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767}};
  TempDir dir;
  WavWriter w;
  ASSERT_TRUE(w.open(dir.file("c.wav"), 1, 44100, SampleFormat::Pcm16));
  std::vector<float> in;
  for (const Case& c : cases)
    in.push_back(c.in);
  EXPECT_EQ(w.write(in.data(), in.size()), in.size());
  ASSERT_TRUE(w.finish());
  auto wav = readWav(dir.file("c.wav"));
  ASSERT_EQ(wav.raw.size(), in.size());
  for (std::size_t k = 0; k < in.size(); ++k)
    EXPECT_EQ(wav.raw[k], cases[k].out) << cases[k].in;
}

TEST(WavWriter, HeaderDescribesFormatAndSize) {
  struct Case {
    SampleFormat format;
    int channels;
    int tag;
    int bits;
    // The sizes add up from the chunks: 12 bytes of RIFF header and 8 of data header, plus 24 for
    // a plain fmt chunk (44), 48 for an extensible one (68), or 26 for a float fmt chunk and 12
    // for fact (58).
    uint32_t header;  // PCM past two channels is WAVE_FORMAT_EXTENSIBLE; float has a fact chunk
  };
  for (Case c : {Case{SampleFormat::Pcm16, 2, 1, 16, 44}, Case{SampleFormat::Pcm24, 3, 1, 24, 68},
                 Case{SampleFormat::Float32, 4, 3, 32, 58}}) {
    TempDir dir;
    WavWriter w;
    ASSERT_TRUE(w.open(dir.file("h.wav"), c.channels, 48000, c.format));
    auto in = ramp(std::size_t(1000 * c.channels));
    w.write(in.data(), 1000);
    ASSERT_TRUE(w.finish());
    auto wav = readWav(dir.file("h.wav"));
    // Bytes of sound after the header: 24-bit with three channels gives 1000 * 3 * 24 / 8 = 9000.
    // The RIFF field leaves out its own first 8 bytes, so it must then read 68 - 8 + 9000 = 9060.
    const uint32_t data = uint32_t(1000 * c.channels * c.bits / 8);
    EXPECT_EQ(wav.format, c.tag);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.sampleRate, 48000);
    EXPECT_EQ(wav.bits, c.bits);
    EXPECT_EQ(wav.dataSize, data);
    EXPECT_EQ(wav.headerBytes, c.header);
    EXPECT_EQ(wav.riffSize, c.header - 8 + data);
    EXPECT_EQ(wav.fileSize, c.header + data);
    if (c.format == SampleFormat::Float32) {
      // Float samples are stored unchanged and must match exactly. The PCM formats lose up to a
      // step, about 0.00003 at 16 bits, which the tolerance in the other branch covers.
      EXPECT_EQ(wav.samples, in);
    } else {
      ASSERT_EQ(wav.samples.size(), in.size());
      for (std::size_t k = 0; k < in.size(); ++k)
        EXPECT_NEAR(wav.samples[k], in[k], 1e-4);
    }
    // sox reads what the writer wrote.
    auto stat = test::soxStat(dir.file("h.wav"), dir);
    // Sox counts samples over all channels, not frames, hence the factor.
    EXPECT_EQ(stat["Samples read"], double(1000 * c.channels));
  }
}

// Reads the file while it is still being written, as a reader would find it after a crash. Ten
// seconds are written as 800 blocks of 100 frames, and the header is looked at after each.
TEST(WavWriter, HeaderOnDiskNeverTrailsByMoreThanASecond) {
  TempDir dir;
  const int rate = 8000;  // low rate: pieces are a larger share of a second
  WavWriter w;
  ASSERT_TRUE(w.open(dir.file("g.wav"), 1, rate, SampleFormat::Pcm16));
  auto block = ramp(100);
  for (int k = 0; k < 10 * rate / 100; ++k) {
    w.write(block.data(), block.size());
    auto wav = readWav(dir.file("g.wav"));
    ASSERT_TRUE(wav.valid);
    const uint64_t counted = wav.dataSize / 2;
    // The subtraction is unsigned, so a header counting more frames than were taken would wrap to
    // a huge number and fail here too.
    EXPECT_LE(w.framesTaken() - counted, uint64_t(rate)) << "after block " << k;
    EXPECT_LE(44 + wav.dataSize, wav.fileSize);  // the header never claims more than is there
  }
  w.finish();
  EXPECT_EQ(readWav(dir.file("g.wav")).dataSize, uint32_t(10 * rate * 2));
}

TEST(WavWriter, StopsAtTheSizeLimitInsteadOfWrapping) {
  TempDir dir;
  WavWriter w;
  // A stereo 16-bit frame has 4 bytes, so 10002 bytes hold 2500 whole frames and the 2 bytes left
  // over stay unused. The first write takes 2000 frames, the second only the remaining 500, and
  // later ones none.
  w.setDataLimit(10002);  // not a whole number of stereo 16-bit frames
  ASSERT_TRUE(w.open(dir.file("l.wav"), 2, 44100, SampleFormat::Pcm16));
  auto in = ramp(2 * 4000);
  EXPECT_EQ(w.write(in.data(), 2000), 2000u);
  EXPECT_FALSE(w.limitReached());
  EXPECT_EQ(w.write(in.data(), 2000), 500u);
  EXPECT_TRUE(w.limitReached());
  EXPECT_EQ(w.write(in.data(), 10), 0u);
  // Reaching the limit is not a failure: the shortened file is completed normally.
  EXPECT_TRUE(w.finish());
  auto wav = readWav(dir.file("l.wav"));
  EXPECT_EQ(wav.dataSize, 10000u);
  EXPECT_EQ(wav.fileSize, 10044u);
}

TEST(WavWriter, RealLimitIsTheRiffSizeField) {
  // With a 44-byte header the RIFF size field holds 36 plus the data bytes. The limit is therefore
  // the largest data size for which this 32-bit field does not overflow.
  EXPECT_EQ(36 + WavWriter::kRiffDataLimit, 0xFFFFFFFFull);
}

TEST(WavWriter, UncreatableFileFailsToOpen) {
  WavWriter w;
  // The directory is absent and the writer does not create it; error() keeps the errno value of
  // the failed open.
  EXPECT_FALSE(w.open("/nonexistent-dir/x.wav", 2, 44100, SampleFormat::Pcm16));
  EXPECT_EQ(w.error(), ENOENT);
}

// Files may not grow past a size limit of the process: writes fail as on a full disk.
class FileSizeLimit {
 public:
  // The signal must be ignored before the limit is lowered, since SIGXFSZ ends the process by
  // default; ignored, it leaves the write to fail with an error. Only the soft limit changes, so
  // it can be raised again without privileges. Both settings hold for the whole process, writer
  // threads included.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in the reverse order: the limit goes first, so that no write can exceed it once the
  // signal has its old effect again.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

// One second of stereo is 176400 bytes, well past the limit of 100000, so the file breaks off in
// the middle of the sound.
TEST(WavWriter, FailedWriteKeepsAValidFileOfWhatWasWritten) {
  TempDir dir;
  WavWriter w;
  ASSERT_TRUE(w.open(dir.file("f.wav"), 2, 44100, SampleFormat::Pcm16));
  auto in = ramp(2 * 44100);
  {
    FileSizeLimit limit(100000);
    w.write(in.data(), 44100);
    // Brings the failure out while the limit still holds; data left in a buffer could otherwise be
    // written later without an error.
    w.sync();
  }
  EXPECT_TRUE(w.failed());
  // The limit is gone by now, but an earlier failure is remembered and still makes finish() return
  // false.
  EXPECT_FALSE(w.finish());
  auto wav = readWav(dir.file("f.wav"));
  ASSERT_TRUE(wav.valid);
  // The header must match the file's real length, and the length must be whole 4-byte frames, so a
  // partly written frame may not remain at the end.
  EXPECT_EQ(44 + wav.dataSize, wav.fileSize);
  EXPECT_GT(wav.dataSize, 0u);
  EXPECT_EQ(wav.dataSize % 4, 0u);
}

// --- audioToDisk ----------------------------------------------------------------------------

class AudioToDiskTest : public ::testing::Test {
 protected:
  AudioToDiskTest() { setenv("VEK_LIBSNDFILE", "", 1); }
  ~AudioToDiskTest() override { unsetenv("VEK_LIBSNDFILE"); }

  // The object is not adopted by the engine; the tests call it directly. Its id, 7, is what a
  // queued message must carry, and one process() call handles 1000 frames.
  std::unique_ptr<AudioToDisk> make() {
    auto object = std::make_unique<AudioToDisk>(ObjectContext{engine, 7, "audioToDisk"});
    object->setbuffersize(1000);
    return object;
  }
  // A Failure is not caught here, so a refused name ends the test. The text is copied first
  // because conversate() works on a writable buffer of full capacity.
  void name(AudioToDisk& object, const std::string& text) {
    char buffer[kObjectTextCapacity];
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    object.conversate(buffer);
  }
  // Gives the failure text, or else whatever the buffer holds afterwards, which is the sent text
  // itself if the object wrote no answer.
  std::string command(AudioToDisk& object, const std::string& text) {
    char buffer[kObjectTextCapacity];
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    try {
      object.conversate(buffer);
    } catch (const Failure& f) {
      return f.text();
    }
    return buffer;
  }
  // An empty result means that the value was accepted.
  std::string kin(AudioToDisk& object, float value, int port) {
    try {
      object.kin(value, port);
    } catch (const Failure& f) {
      return f.text();
    }
    return {};
  }

  Engine engine{builtInObjects()};
  TempDir dir;
};

TEST_F(AudioToDiskTest, StereoRecordingOfAThousandFrames) {
  if (sndfileAvailable()) GTEST_SKIP() << "libsndfile is loaded already in this process";
  auto rec = make();
  name(*rec, dir.file("s.wav"));
  // Adds the second input. This has to precede the start, as the ports are fixed while recording.
  command(*rec, "_UP");
  EXPECT_EQ(rec->audioInCount, 2);
  std::vector<float> left(1000, 1.5f), right(1000, 0.5f);
  left[1] = -1.5f;
  float* in[] = {left.data(), right.data()};
  EXPECT_EQ(kin(*rec, 1, 0), "");
  EXPECT_TRUE(rec->recording());
  EXPECT_EQ(command(*rec, "_DWN"),
            "audioToDisk:: it is not possible to change the number of in- and outputs because the "
            "audio is running.");
  rec->process(in, nullptr);
  kin(*rec, 0, 0);
  rec.reset();  // the writer thread completes the file
  auto wav = readWav(dir.file("s.wav"));
  EXPECT_EQ(wav.fileSize, 4044u);
  EXPECT_EQ(wav.riffSize, 4036u);
  EXPECT_EQ(wav.dataSize, 4000u);
  ASSERT_EQ(wav.raw.size(), 2000u);
  // Samples alternate left and right: raw[0] is left 1.5 clipped, raw[1] is right 0.5, and raw[2]
  // is the second left sample, -1.5 clipped.
  EXPECT_EQ(wav.raw[0], 32767);
  EXPECT_EQ(wav.raw[1], 16383);
  EXPECT_EQ(wav.raw[2], -32767);
}

TEST_F(AudioToDiskTest, NamesAndInputsRefuseWhatDoesNotExist) {
  auto rec = make();
  EXPECT_EQ(rec->names(), std::vector<std::string>{"../noname.wav"});
  name(*rec, dir.file("a.wav"));
  name(*rec, dir.file("b.wav"));
  // The first given name replaces the default one instead of following it.
  EXPECT_EQ(rec->names(), (std::vector<std::string>{dir.file("a.wav"), dir.file("b.wav")}));
  EXPECT_EQ(kin(*rec, 3, 0), "audioToDisk:: that file number does not have a name.");
  EXPECT_EQ(kin(*rec, -1, 0), "audioToDisk:: that file number does not have a name.");
  EXPECT_EQ(kin(*rec, 0.5f, 1), "audioToDisk: this save-format does not exist.");
  EXPECT_EQ(kin(*rec, 4, 1), "audioToDisk: this save-format does not exist.");
  EXPECT_EQ(kin(*rec, std::nanf(""), 1), "audioToDisk: this save-format does not exist.");
  // A fraction alone is no error: 2.7 is accepted, while 0.5, 4 and NaN fall outside the formats.
  EXPECT_EQ(kin(*rec, 2.7f, 1), "");
  EXPECT_EQ(kin(*rec, 20, 2), "This bitdepth is not supported.");
  EXPECT_EQ(kin(*rec, 24, 2), "");
  command(*rec, "reset");
  // Reset leaves the list empty and does not bring the default name back, so 128 names fit
  // afterwards.
  EXPECT_TRUE(rec->names().empty());
  EXPECT_EQ(kin(*rec, 1, 0), "audioToDisk:: that file number does not have a name.");
  for (int k = 0; k < 128; ++k)
    name(*rec, dir.file("n" + std::to_string(k)));
  EXPECT_EQ(command(*rec, "one too many"), "audioToDisk: can't handle more than 128 files.");
}

TEST_F(AudioToDiskTest, UncreatableFileIsRefusedAndLeavesTheObjectStopped) {
  auto rec = make();
  // The file is opened within the control call, so the refusal reaches the caller directly instead
  // of through the message queue.
  name(*rec, "/nonexistent-dir/x.wav");
  // The text names the format only when the engine writes WAV itself (libsndfile absent).
  EXPECT_EQ(kin(*rec, 1, 0), sndfileAvailable()
                                 ? "audioToDisk: 1st controlinput:: can't make your output file."
                                 : "audioToDisk: 1st controlinput:: can't make your .wav output file.");
  EXPECT_FALSE(rec->recording());
}

TEST_F(AudioToDiskTest, NextFileStartsAfterTheCurrentOneIsComplete) {
  if (sndfileAvailable()) GTEST_SKIP() << "libsndfile is loaded already in this process";
  auto rec = make();
  name(*rec, dir.file("1.wav"));
  name(*rec, dir.file("2.wav"));
  std::vector<float> block(1000, 0.25f);
  float* in[] = {block.data()};
  kin(*rec, 1, 0);
  rec->process(in, nullptr);
  // Switches files without a stop in between. The block before goes to the first file (2000
  // bytes), the two after it to the second (4000), even if the first is still being completed.
  kin(*rec, 2, 0);
  rec->process(in, nullptr);
  rec->process(in, nullptr);
  kin(*rec, 0, 0);
  rec.reset();
  EXPECT_EQ(readWav(dir.file("1.wav")).dataSize, 2000u);
  EXPECT_EQ(readWav(dir.file("2.wav")).dataSize, 4000u);
}

TEST_F(AudioToDiskTest, DiskFullIsReportedOnceThroughTheMessageQueue) {
  if (sndfileAvailable()) GTEST_SKIP() << "libsndfile is loaded already in this process";
  auto rec = make();
  name(*rec, dir.file("full.wav"));
  std::vector<float> block(1000, 0.25f);
  float* in[] = {block.data()};
  {
    FileSizeLimit limit(20000);
    kin(*rec, 1, 0);
    for (int k = 0; k < 40; ++k)
      rec->process(in, nullptr);
    // The 80000 bytes are written by another thread, so the limit must stay until that thread has
    // met the failure and recording has stopped.
    ASSERT_TRUE(test::eventually([&] { return !rec->recording(); }, 20000));
  }
  auto message = engine.messages().pop();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->id, 7);
  // Compares only the beginning, as the reason in brackets comes from the system.
  EXPECT_EQ(message->text.rfind("audioToDisk:: writing the file failed (", 0), 0u) << message->text;
  // Blocks that arrive after the failure must be dropped quietly; a second message would show up
  // in the last pop below.
  for (int k = 0; k < 40; ++k)
    rec->process(in, nullptr);
  kin(*rec, 0, 0);
  rec.reset();
  EXPECT_FALSE(engine.messages().pop().has_value());
  auto wav = readWav(dir.file("full.wav"));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(44 + wav.dataSize, wav.fileSize);
}

TEST(DiskRecorder, FullRingLosesBlocksAndSaysSoOnce) {
  TempDir dir;
  // The list and its lock are declared before the recorder so that they outlive it: its callback
  // uses both and may run on another thread.
  std::vector<std::string> reports;
  std::mutex lock;
  DiskRecorder recorder;
  auto sink = openRecordingSink(dir.file("r.wav"), 1, 8000, false, 1, 16, "cannot");
  // A ring of 1000 frames cannot take 20 blocks of 512 pushed at once.
  recorder.start(
      std::move(sink), 1, 8000,
      [&](const std::string& text) {
        std::lock_guard hold(lock);
        reports.push_back(text);
      },
      0.125);
  // At 8000 Hz, 0.125 seconds are 1000 frames, which is room for one block of 512 but not for two.
  std::vector<float> block(512, 0.1f);
  float* in[] = {block.data()};
  for (int k = 0; k < 20; ++k)
    recorder.push(in, 512);
  recorder.stop();
  recorder.finishAll();
  std::lock_guard hold(lock);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "audioToDisk:: the disk could not keep up; samples are missing from the recording.");
  auto wav = readWav(dir.file("r.wav"));
  EXPECT_GT(wav.dataSize, 0u);
  // A mono 16-bit block is 1024 bytes. A block that does not fit is lost whole, never cut.
  EXPECT_EQ(wav.dataSize % 1024, 0u);  // whole blocks only
}

TEST(DiskRecorder, LibsndfileWritesAiffAnd24Bits) {
  // Must come before the first question about libsndfile in this process, because the answer is
  // kept.
  setenv("VEK_LIBSNDFILE", "libsndfile.so.1", 1);
  if (!sndfileAvailable()) GTEST_SKIP() << "libsndfile was made absent earlier in this process";
  TempDir dir;
  struct Case {
    int saveFormat, bits;
    const char* name;
    const char* type;
  };
  for (Case c :
       {Case{1, 24, "a.wav", "wav"}, Case{3, 16, "a.aiff", "aiff"}, Case{2, 32, "b.wav", "wav"}}) {
    DiskRecorder recorder;
    auto sink = openRecordingSink(dir.file(c.name), 2, 48000, true, c.saveFormat, c.bits, "x");
    recorder.start(std::move(sink), 2, 48000, [](const std::string&) {});
    std::vector<float> left(480, 1.7f), right(480, -0.25f);
    float* in[] = {left.data(), right.data()};
    for (int k = 0; k < 10; ++k)
      recorder.push(in, 480);
    recorder.stop();
    recorder.finishAll();
    auto info = test::run({"soxi", dir.file(c.name)}, {}, dir);
    EXPECT_NE(info.out.find("Channels       : 2"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Sample Rate    : 48000"), std::string::npos);
    EXPECT_NE(info.out.find("Precision      : " + std::to_string(c.bits) + "-bit"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("4800 samples"), std::string::npos) << info.out;
    // Beyond full scale clips instead of wrapping around.
    auto stat = test::soxStat(dir.file(c.name), dir);
    // Left is 1.7 and must clip to 1.0. The minimum then comes from the right channel; a wrapped
    // left sample would show as a much lower one.
    EXPECT_NEAR(stat["Maximum amplitude"], 1.0, 1e-3);
    EXPECT_NEAR(stat["Minimum amplitude"], -0.25, 1e-3);
  }
}

}  // namespace
}  // namespace vek::test

namespace vek::test {
namespace {

class TableToDiskTest : public ::testing::Test {
 protected:
  // The registry outlives the test, so the tables added to it are taken out again here.
  ~TableToDiskTest() override {
    for (TableHandle h : handles_)
      tableRegistry().remove(h);
  }
  // Registers a table and returns its handle as a float, the form in which a control input
  // receives it. A rate of 0 stands for a table without one.
  float table(std::vector<float> samples, int32_t rate) {
    auto t = std::make_shared<Table>();
    TableContents contents;
    contents.size = int32_t(samples.size());
    contents.data = std::make_unique<float[]>(samples.size());
    std::copy(samples.begin(), samples.end(), contents.data.get());
    contents.sampleRate = rate;
    t->install(std::move(contents));
    handles_.push_back(tableRegistry().add(t));
    return TableRegistry::asValue(handles_.back());
  }
  static std::string kin(TableToDisk& object, float value, int port) {
    try {
      object.kin(value, port);
    } catch (const Failure& f) {
      return f.text();
    }
    return {};
  }
  static void name(TableToDisk& object, const std::string& text) {
    char buffer[kObjectTextCapacity];
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    object.conversate(buffer);
  }

  test::TempDir dir;
  std::vector<TableHandle> handles_;
};

TEST_F(TableToDiskTest, SavesTheTableAtItsOwnRate) {
  TableToDisk saver;
  EXPECT_EQ(saver.fileName(), "tablenoname.wav");
  name(saver, dir.file("t.wav"));
  // A command, not a name: the file name set before must survive it.
  name(saver, "_UP");
  EXPECT_EQ(saver.fileName(), dir.file("t.wav"));
  std::vector<float> samples(50000, 0.25f);
  samples[0] = 1.5f;
  samples[1] = -1.5f;
  samples[2] = 0.5f;
  EXPECT_EQ(kin(saver, table(samples, 22050), 0), "");
  EXPECT_EQ(kin(saver, 1.0f, 1), "");
  // Saving is done when the control call returns, so the file can be read at once.
  auto wav = test::readWav(dir.file("t.wav"));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.sampleRate, 22050);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  ASSERT_EQ(wav.raw.size(), samples.size());
  EXPECT_EQ(wav.raw[0], 32767);
  EXPECT_EQ(wav.raw[1], -32767);
  EXPECT_EQ(wav.raw[2], 16383);
  // 0.25 * 32767 is 8191.75, cut to 8191.
  EXPECT_EQ(wav.raw[49999], 8191);
  EXPECT_EQ(test::soxStat(dir.file("t.wav"), dir)["Samples read"], 50000.0);

  // A table without a sample rate (every generated one) is written at the engine's rate, so
  // that other programs accept the file.
  for (int engineRate : {44100, 96000}) {
    saver.setsamplerate(engineRate);
    name(saver, dir.file("norate.wav"));
    // The saver already holds a table here, and its answer is not looked at. The count of 2
    // samples shows that the new table was saved and that the second round replaced the file of
    // the first.
    kin(saver, table({0.1f, 0.2f}, 0), 0);
    kin(saver, 1.0f, 1);
    EXPECT_EQ(test::readWav(dir.file("norate.wav")).sampleRate, engineRate);
    EXPECT_EQ(test::soxStat(dir.file("norate.wav"), dir)["Samples read"], 2.0);
  }
}

TEST_F(TableToDiskTest, RefusesWhatItCannotSave) {
  TableToDisk saver;
  EXPECT_EQ(kin(saver, 1.0f, 1), "tableToDisk:: 2nd input: no table given.");
  EXPECT_EQ(kin(saver, 0.5f, 0),
            "tableToDisk:: 1st input: this signal is not a table. Please remove this input-wire.");
  float a = table({0.1f}, 44100), b = table({0.2f}, 44100);
  EXPECT_EQ(kin(saver, a, 0), "");
  // The warning arrives as a Failure although the table is taken, so the checks below run with a
  // table present and reach the later refusals.
  EXPECT_EQ(kin(saver, b, 0),
            "koscil:: 1st input: WARNING: you have connected 2 or more tables to here. The last "
            "table is used; after a disconnect, none is used.");
  EXPECT_EQ(kin(saver, 2.0f, 1),
            "tableToDisk:: 2nd input: only '1' (save as .wav) is supported currently.");
  name(saver, "/nonexistent-dir/t.wav");
  EXPECT_EQ(kin(saver, 1.0f, 1), "tableToDisk: 2st controlinput:: could not create a new file.");
}

}  // namespace
}  // namespace vek::test

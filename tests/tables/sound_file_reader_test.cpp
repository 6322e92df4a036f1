/*
 * Checks decoded sound against independent tools: sox, oggenc, lame and python make the files, the
 * reader decodes them, and the samples are compared with what sox, mpg123 or lame give for the
 * same file. The reader tests open a file, check what it says about itself, and then drain it with
 * readAll, after which the reader is closed. Uncompressed sound has to match exactly, compressed
 * sound within a small tolerance. The later tests go through a table's "sample" command and, for
 * named pipes, through a separate engine process, where a blocked open shows as a missing reply.
 */
#include "tables/sound_file_reader.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "platform/regular_file.h"
#include "tables/sndfile_library.h"
#include "tables/table_object.h"
#include "tests/support/engine_process.h"
#include "tests/tables/sound_test_support.h"
#include "tests/tables/table_test_support.h"

namespace vek::test {
namespace {

// One float per frame on each side; readAll keeps the two vectors the same length.
struct Decoded {
  std::vector<float> left, right;
};

// Reads a whole file through the reader in blocks of `block` frames.
Decoded readAll(SoundFileReader& reader, int block = 700) {
  // The block size is the caller's choice, so the tests can use sizes that do not divide the
  // decoders' own frames.
  Decoded d;
  std::vector<float> l(static_cast<std::size_t>(block)), r(static_cast<std::size_t>(block));
  for (;;) {
    int got = reader.read(l.data(), r.data(), block);
    // A short read must clear the part it did not fill, or a caller that plays whole blocks would
    // repeat old samples.
    for (int i = got; i < block; ++i)
      EXPECT_TRUE(l[std::size_t(i)] == 0 && r[std::size_t(i)] == 0)
          << "the rest of a block is zero";
    d.left.insert(d.left.end(), l.begin(), l.begin() + got);
    d.right.insert(d.right.end(), r.begin(), r.begin() + got);
    // Fewer frames than asked for means the end. A file whose length is an exact multiple of the
    // block needs one more read, which returns 0.
    if (got < block) break;
  }
  EXPECT_FALSE(reader.isOpen()) << "the reader closes at the end of the file";
  return d;
}

// libsndfile is loaded once per process; an earlier test in the same process may have made it
// absent (ctest runs every test in a process of its own).
bool sndfilePresent() {
  // Asked by the tests whose expected values depend on libsndfile, so they can skip instead of
  // failing.
  return SndfileLibrary::get().canRead();
}
constexpr const char* kSndfileAbsent = "libsndfile was made absent earlier in this process";

// Turns off both optional decoders. A file the own parser refuses is then refused altogether, and
// no other decoder can hide the refusal by reading it.
constexpr OptionalDecoders kOwnParserOnly{.mpeg = false, .sndfile = false};

// Uncompressed files, read by the own parser (integers / 32767, 8-bit as v / 128 - 1) and by
// libsndfile (integers / 32768), compared sample for sample with what sox decodes.
TEST(SoundFileReader, WavFilesDecodeExactlyAsSoxReadsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> soxMake;  // output options of sox
    int channels, rate, bits;
  };
  // The last three values are what sox was asked to make, and so what the reader is expected to
  // report, except that four channels come out as two.
  const Case cases[] = {
      {"stereo16", {"-r", "44100", "-c", "2", "-b", "16"}, 2, 44100, 16},
      {"mono8", {"-r", "22050", "-c", "1", "-b", "8"}, 1, 22050, 8},
      {"quad16", {"-r", "48000", "-c", "4", "-b", "16"}, 4, 48000, 16},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file(std::string(c.name) + ".wav");
    std::vector<std::string> make{"sox", "-n"};
    make.insert(make.end(), c.soxMake.begin(), c.soxMake.end());
    // A different signal per channel, so that a swapped or misaligned channel shows.
    for (std::string s : std::vector<std::string>{file, "synth", "0.3", "sine", "300", "sine",
                                                  "1234", "square", "50", "noise", "gain", "-1"})
      make.push_back(s);
    tool(dir, make);
    // Interleaved 16-bit samples, one per channel of the file: for the four-channel case a frame
    // is four values.
    const std::vector<int16_t> ref = soxS16(dir, file);
    const std::size_t frames = ref.size() / std::size_t(c.channels);

    // The same file goes through both readers, whose scales differ; the expected values below
    // follow whichever one is in use.
    for (bool own : {true, false}) {
      SCOPED_TRACE(own ? "own parser" : "libsndfile");
      if (!own && !sndfilePresent()) continue;
      SoundFileReader reader(own ? kOwnParserOnly : OptionalDecoders{});
      ASSERT_EQ(failureText([&] { reader.open(file, "table"); }), "");
      // Makes sure the intended decoder did the work, since otherwise the wrong scale would be
      // expected below.
      EXPECT_EQ(reader.format(), own ? SoundFormat::wav : SoundFormat::sndfile);
      EXPECT_EQ(reader.sampleRate(), c.rate);
      // Only mono is reported as one channel; the four-channel file is delivered as its first two.
      EXPECT_EQ(reader.channels(), c.channels == 1 ? 1 : 2);
      EXPECT_EQ(reader.frames(), int64_t(frames));
      if (own) {
        EXPECT_EQ(reader.bits(), c.bits);
      }
      Decoded d = readAll(reader);
      ASSERT_EQ(d.left.size(), frames);
      for (std::size_t k = 0; k < frames; ++k) {
        const int16_t l = ref[k * std::size_t(c.channels)];
        // A mono file fills both sides alike. With four channels, frame 2 is ref[8] and ref[9],
        // and the values at 10 and 11 are left out.
        const int16_t r = c.channels == 1 ? l : ref[k * std::size_t(c.channels) + 1];
        float wantL, wantR;
        if (own && c.bits == 8) {  // sox's 16-bit value is the unsigned byte's (v - 128) << 8
          // Turns sox's value back into the byte: 16384 >> 8 is 64, plus 128 gives 192, and 192 /
          // 128 - 1 is 0.5.
          wantL = float((l >> 8) + 128) * (1.0f / 128) - 1.0f;
          wantR = float((r >> 8) + 128) * (1.0f / 128) - 1.0f;
        } else if (own) {
          // Multiplies by the reciprocal instead of dividing, because the two can differ in the
          // last bit and the comparison below is exact.
          wantL = float(l) * (1.0f / 32767);
          wantR = float(r) * (1.0f / 32767);
        } else {
          // Dividing by a power of two is exact, so this form leaves no rounding question.
          wantL = float(l) / 32768.0f;
          wantR = float(r) / 32768.0f;
        }
        ASSERT_EQ(d.left[k], wantL) << "frame " << k;
        ASSERT_EQ(d.right[k], wantR) << "frame " << k;
      }
    }
  }
}

TEST(SoundFileReader, EightBitMidpointIsZeroAndZeroIsMinusOne) {
  TempDir dir;
  // Writes a minimal mono file of three samples: the middle, lowest and highest byte values. The
  // file ends right after the data, with no padding byte behind the odd length.
  python(dir,
         "import struct,sys\n"
         "d=bytes([128,0,255])\n"
         "h=b'RIFF'+struct.pack('<I',36+len(d))+b'WAVE'+b'fmt "
         "'+struct.pack('<IHHIIHH',16,1,1,8000,8000,1,8)\n"
         "open(sys.argv[1],'wb').write(h+b'data'+struct.pack('<I',len(d))+d)\n",
         {dir.file("e.wav")});
  SoundFileReader reader(kOwnParserOnly);
  reader.open(dir.file("e.wav"), "table");
  Decoded d = readAll(reader);
  ASSERT_EQ(d.left.size(), 3u);
  EXPECT_EQ(d.left[0], 0.0f);
  EXPECT_EQ(d.left[1], -1.0f);
  // 255 / 128 - 1 is 0.9921875: the 8-bit scale reaches -1 but stays just below 1.
  EXPECT_EQ(d.left[2], 255.0f / 128 - 1);
  EXPECT_EQ(d.right, d.left);
}

// Files the own parser must take apart without crashing, hanging or reading garbage: python
// writes them, the table says what becomes of each.
TEST(SoundFileReader, MalformedWavFilesAreRefusedOrReadAsFarAsTheyGo) {
  // The sound is 50 frames with i × 100 on the left and the negative on the right, so a swapped
  // channel or a start a few bytes off gives visibly wrong values. data() can be given a size that
  // differs from the bytes that follow, which is how "truncated" is made.
  const char* program =
      "import struct,sys\n"
      "def fmt(ch=2,bits=16,tag=1,rate=44100):\n"
      "  return b'fmt '+struct.pack('<IHHIIHH',16,tag,ch,rate,rate*ch*bits//8,ch*bits//8,bits)\n"
      "pcm=b''.join(struct.pack('<hh',i*100,-i*100) for i in range(50))\n"
      "def data(d,size=None):\n"
      "  return b'data'+struct.pack('<I',len(d) if size is None else size)+d\n"
      "def riff(body):\n"
      "  return b'RIFF'+struct.pack('<I',4+len(body))+b'WAVE'+body\n"
      "lst=b'LIST'+struct.pack('<I',10)+b'INFOabcdef'\n"
      "files={\n"
      " 'list_first':riff(lst+fmt()+data(pcm)),\n"
      " 'list_between':riff(fmt()+lst+data(pcm)),\n"
      " 'zero_channels':riff(fmt(ch=0)+data(pcm)),\n"
      " 'truncated':riff(fmt()+data(pcm,size=400000)),\n"
      " 'no_fmt':riff(lst+data(pcm)),\n"
      " 'no_data':riff(fmt()+lst),\n"
      " 'float_tag':riff(fmt(tag=3,bits=32)+data(pcm)),\n"
      " 'garbage':bytes((i*37+11)%256 for i in range(3000)),\n"
      " 'empty':b'',\n"
      " 'header_only':b'RIFF\\x00\\x00\\x00\\x00WAVE',\n"
      "}\n"
      "for n,b in files.items(): open(sys.argv[1]+'/'+n+'.wav','wb').write(b)\n";
  TempDir dir;
  python(dir, program, {dir.path().string()});
  // The expected frame count serves as the verdict too: a negative one means that open must fail.
  struct Case {
    const char* name;
    int frames;  // -1: refused
  };
  // "truncated" declares 400000 bytes but holds 50 × 4 = 200, so it is read as the 50 frames that
  // are there. A LIST chunk before or between the others is stepped over, while a missing "fmt "
  // or "data" chunk refuses the file.
  const Case cases[] = {{"list_first", 50}, {"list_between", 50}, {"zero_channels", -1},
                        {"truncated", 50},  {"no_fmt", -1},       {"no_data", -1},
                        {"float_tag", -1},  {"garbage", -1},      {"empty", -1},
                        {"header_only", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(std::string(c.name) + ".wav");
    SoundFileReader reader(kOwnParserOnly);
    if (c.frames < 0) {
      EXPECT_EQ(failureText([&] { reader.open(file, "table"); }),
                "table:: sample not found or invalid - " + file);
      // A refused open leaves the reader closed, not half set up.
      EXPECT_FALSE(reader.isOpen());
      continue;
    }
    reader.open(file, "table");
    // For the cut file this is already the count of frames present, not the 100000 its header
    // claims.
    EXPECT_EQ(reader.frames(), c.frames);
    // A block of 64 is larger than the whole file, so the first read is short and also tests the
    // zeroed rest.
    Decoded d = readAll(reader, 64);
    ASSERT_EQ(d.left.size(), std::size_t(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      EXPECT_EQ(d.left[std::size_t(i)], float(i * 100) * (1.0f / 32767));
      EXPECT_EQ(d.right[std::size_t(i)], float(-i * 100) * (1.0f / 32767));
    }
  }
}

TEST(SoundFileReader, TwentyFourBitsNeedLibsndfile) {
  if (!sndfilePresent()) GTEST_SKIP() << kSndfileAbsent;
  TempDir dir;
  const std::string file = dir.file("deep.wav");
  tool(dir, {"sox", "-n", "-r", "44100", "-c", "2", "-b", "24", file, "synth", "0.1", "sine", "440",
             "sine", "550"});
  // The own parser alone refuses 24 bits, which shows that the success below comes from
  // libsndfile.
  SoundFileReader own(kOwnParserOnly);
  EXPECT_EQ(failureText([&] { own.open(file, "table"); }),
            "table:: sample not found or invalid - " + file);

  SoundFileReader reader;
  reader.open(file, "table");
  EXPECT_EQ(reader.format(), SoundFormat::sndfile);
  // 24-bit samples are exact as floats: compare with sox's 32-bit decode.
  const std::string raw = dir.file("deep.s32");
  tool(dir, {"sox", file, "-t", "s32", raw});
  const std::string bytes = readFile(raw);
  std::vector<int32_t> ref(bytes.size() / 4);
  // Copied, not cast, so the bytes are read as integers without breaking alignment or aliasing
  // rules. They are taken in the machine's own byte order.
  std::memcpy(ref.data(), bytes.data(), ref.size() * 4);
  Decoded d = readAll(reader);
  ASSERT_EQ(d.left.size() * 2, ref.size());
  for (std::size_t k = 0; k < d.left.size(); ++k) {
    // sox puts the 24-bit sample in the upper bits, so dividing by 256 gets it back without a
    // remainder: 1073741824 / 256 is 4194304, and over 8388608 that is 0.5. Such a value fits a
    // float's 24-bit significand, which is why equality can be asked for.
    ASSERT_EQ(d.left[k], float(ref[2 * k] / 256) / 8388608.0f) << k;
    ASSERT_EQ(d.right[k], float(ref[2 * k + 1] / 256) / 8388608.0f) << k;
  }
}

// Compressed files against the decoders' own command-line tools, within a stated tolerance:
// the same library decodes both ways, so at most a rounding step apart.
void expectCloseTo(const Decoded& d, const std::vector<int16_t>& ref, int channels) {
  // Two steps of the 16-bit scale: the reference has been rounded to 16 bits and the reader's
  // floats have not.
  constexpr float kTolerance = 2.0f / 32767;
  // The length has to match exactly, whatever the tolerance on the values. The reference is
  // interleaved, hence the factor.
  ASSERT_EQ(d.left.size() * std::size_t(channels), ref.size());
  for (std::size_t k = 0; k < d.left.size(); ++k) {
    const float l = float(ref[k * std::size_t(channels)]) / 32767;
    // For mono the right side is held against the same reference sample as the left.
    const float r = channels == 1 ? l : float(ref[k * std::size_t(channels) + 1]) / 32767;
    ASSERT_NEAR(d.left[k], l, kTolerance) << k;
    ASSERT_NEAR(d.right[k], r, kTolerance) << k;
  }
}

TEST(SoundFileReader, OggVorbisDecodesAsSoxDoesAndMonoFillsBothSides) {
  TempDir dir;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::string wav = dir.file("v.wav"),
                      ogg = dir.file("v" + std::to_string(channels) + ".ogg");
    tool(dir, {"sox", "-n", "-r", "32000", "-c", std::to_string(channels), "-b", "16", wav, "synth",
               "0.4", "sine", "500", "sine", "700"});
    // Encodes from the WAV just made; the reference is later decoded from the Ogg file, so the
    // encoder's losses are on both sides of the comparison.
    tool(dir, {"oggenc", "-Q", "-o", ogg, wav});
    SoundFileReader reader;
    reader.open(ogg, "table");
    EXPECT_EQ(reader.format(), SoundFormat::vorbis);
    EXPECT_EQ(reader.sampleRate(), 32000);
    // Unlike the WAV and MP3 paths, an Ogg Vorbis file reports two channels even when it holds
    // one. The reference still has the file's own count, so its size is divided by that.
    EXPECT_EQ(reader.channels(), 2);
    const std::vector<int16_t> ref = soxS16(dir, ogg);
    EXPECT_EQ(reader.frames(), int64_t(ref.size()) / channels);
    Decoded d = readAll(reader, 333);
    expectCloseTo(d, ref, channels);
    if (channels == 1) {
      // The mono signal is copied to both sides, so the two must be equal bit for bit.
      EXPECT_EQ(d.left, d.right);
    }
  }
}

// Failed opens of Ogg Vorbis files cut short in their headers cost no memory: libsndfile,
// tried after vorbisfile refused, kept about 6 KB of each. Every cut of the first pages, opened
// again and again, leaves the heap as it was.
TEST(SoundFileReader, FailedOpensOfCutOggFilesKeepNoMemory) {
  if (!sndfilePresent()) GTEST_SKIP() << kSndfileAbsent;
  TempDir dir;
  const std::string wav = dir.file("c.wav"), ogg = dir.file("c.ogg");
  tool(dir,
       {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "0.5", "sine", "440"});
  tool(dir, {"oggenc", "-Q", "-o", ogg, wav});
  const std::string whole = readFile(ogg);
  // The cuts that vorbisfile refuses: within the identification, comment and setup headers.
  std::vector<std::string> cuts;
  // Steps of 97 bytes from 20 up to 6000 give at most 62 files, with cuts at varied places inside
  // the headers.
  for (std::size_t n = 20; n < std::min<std::size_t>(whole.size(), 6000); n += 97) {
    const std::string file = dir.file("cut" + std::to_string(n) + ".ogg");
    writeFile(file, whole.substr(0, n));
    SoundFileReader reader;
    // Only the cuts that are refused are kept. One that leaves enough of the file to open would
    // not exercise the failure path.
    if (!failureText([&] { reader.open(file, "table"); }).empty()) cuts.push_back(file);
  }
  // Guards the test itself: with few refused files the growth measured below could stay under the
  // threshold even if each open kept memory.
  ASSERT_GT(cuts.size(), 10u);
  auto openAll = [&](int rounds) {
    for (int round = 0; round < rounds; ++round)
      for (const std::string& file : cuts) {
        // A new reader for each open, destroyed at once, so whatever stays on the heap is not held
        // by a living reader.
        SoundFileReader reader;
        EXPECT_EQ(failureText([&] { reader.open(file, "table"); }),
                  "table:: sample not found or invalid - " + file);
      }
  };
  openAll(2);  // whatever the libraries set up once
  // uordblks counts the bytes currently handed out by malloc, so freed memory that the allocator
  // keeps for itself does not disturb the comparison.
  const std::size_t before = mallinfo2().uordblks;
  openAll(10);
  const std::size_t after = mallinfo2().uordblks;
  // At about 6 KB for each failed open, the least number of cuts, 11 files over 10 rounds, would
  // add some 660 KB, ten times the allowance. The 64 KB leave room for small unrelated
  // allocations.
  EXPECT_LT(after, before + 64 * 1024) << cuts.size() * 10 << " failed opens";
}

TEST(SoundFileReader, Mp3WithAnId3TagDecodesAsMpg123Does) {
  // Asserted and not skipped: without the decoder this test and the next would prove nothing about
  // MP3.
  ASSERT_TRUE(mpegDecoderAvailable());
  TempDir dir;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::string wav = dir.file("m.wav"),
                      mp3 = dir.file("m" + std::to_string(channels) + ".mp3");
    tool(dir, {"sox", "-n", "-r", "44100", "-c", std::to_string(channels), "-b", "16", wav, "synth",
               "0.5", "sine", "440", "sine", "660"});
    tool(dir,
         {"lame", "--quiet", "--add-id3v2", "--tt", "A title long enough to matter", wav, mp3});
    // Confirms that lame did write the tag. The reader has to step over it to find the first frame
    // of sound.
    ASSERT_EQ(readFile(mp3).substr(0, 3), "ID3");
    const std::string raw = dir.file("m.s16");
    tool(dir, {"mpg123", "-q", "-s", "-w", raw, mp3});
    std::vector<int16_t> ref = soxS16(dir, raw);  // the WAV mpg123 wrote
    SoundFileReader reader;
    reader.open(mp3, "table");
    EXPECT_EQ(reader.format(), SoundFormat::mpeg);
    EXPECT_EQ(reader.sampleRate(), 44100);
    EXPECT_EQ(reader.channels(), channels);
    // 0.5 s in frames of 1152, the first being the encoder's information frame.
    EXPECT_EQ(reader.lengthInFrames(), int64_t(22050 / 1152 + 2) * 1152);
    Decoded d = readAll(reader, 1000);
    expectCloseTo(d, ref, channels);
  }
}

// Seeks by time land on playback's timeline, which leaves out the information frame and the
// encoder's delay: after a seek to t seconds come the samples that lame --decode gives from
// t × rate on, up to the same end, and the position says t × rate. Without an information
// frame (lame -t, or frames too small to hold one) the timeline is the decoder's whole output,
// as playback from the start gives it.
TEST(SoundFileReader, Mp3SeeksByTimeLandOnPlaybacksTimeline) {
  ASSERT_TRUE(mpegDecoderAvailable());
  // Each case varies what a seek depends on: sample rate, channel count, bit rate, and whether an
  // information frame tells the encoder's delay.
  const struct {
    const char* what;
    int rate, channels;
    std::vector<std::string> lame;
    bool infoFrame;
  } cases[] = {
      {"mono, 128 kb/s", 44100, 1, {}, true},
      {"stereo, 320 kb/s", 48000, 2, {"-b", "320"}, true},
      {"stereo, variable rate", 44100, 2, {"-V", "6"}, true},
      {"MPEG-2 mono, 64 kb/s", 22050, 1, {"-b", "64", "--resample", "22.05"}, true},
      // Frames of 78 bytes: the bit reservoir reaches back over several, and the information
      // frame does not fit in one.
      {"MPEG-2 mono, 24 kb/s", 22050, 1, {"-b", "24", "--resample", "22.05"}, false},
      {"no information frame", 44100, 2, {"-t"}, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string wav = dir.file("s.wav"), mp3 = dir.file("s.mp3");
    tool(dir, {"sox", "-n", "-r", std::to_string(c.rate), "-c", std::to_string(c.channels), "-b",
               "16", wav, "synth", "4.3", "sine", "300-3000", "sine", "440", "gain", "-3"});
    std::vector<std::string> encode{"lame", "--quiet"};
    encode.insert(encode.end(), c.lame.begin(), c.lame.end());
    encode.insert(encode.end(), {wav, mp3});
    tool(dir, encode);
    SoundFileReader whole;
    whole.open(mp3, "audioFromDisk");
    ASSERT_EQ(whole.sampleRate(), c.rate);
    // One uninterrupted pass from the start. Every seek below is measured against the tail of
    // this.
    const Decoded played = readAll(whole, 1000);
    std::vector<int16_t> reference;
    // Only with an information frame can lame's own decoding serve as a second reference, as both
    // then leave out the same delay.
    if (c.infoFrame) {
      tool(dir, {"lame", "--quiet", "--decode", mp3, dir.file("d.wav")});
      reference = soxS16(dir, dir.file("d.wav"));
      // Playback from the start is lame's decoding.
      expectCloseTo(played, reference, c.channels);
    }
    // The sound lasts 4.3 s, so 4 lands close to the end and 0 checks that seeking to the start
    // loses nothing.
    for (int seconds : {0, 1, 3, 4}) {
      SCOPED_TRACE(seconds);
      SoundFileReader reader;
      reader.open(mp3, "audioFromDisk");
      // The fraction is dropped: 3.9 seeks to second 3, which at 44100 is frame 132300.
      reader.seekTime(seconds + 0.9, "audioFromDisk");  // whole seconds count
      const int64_t target = int64_t(seconds) * c.rate;
      EXPECT_EQ(reader.framesDelivered(), target);
      const Decoded d = readAll(reader, 777);
      // The remaining length shows that the seek did not shift the end: a decoder that was off by
      // its delay would give too many or too few frames.
      ASSERT_EQ(d.left.size(), played.left.size() - std::size_t(target));
      // A decoder started in the middle rounds a few samples the other way.
      constexpr float kTolerance = 1.5f / 32767;
      for (std::size_t k = 0; k < d.left.size(); ++k) {
        ASSERT_NEAR(d.left[k], played.left[std::size_t(target) + k], kTolerance) << k;
        ASSERT_NEAR(d.right[k], played.right[std::size_t(target) + k], kTolerance) << k;
      }
      // The reference is interleaved, so the frame number is multiplied by the channel count to
      // find where the tail begins.
      if (c.infoFrame)
        expectCloseTo(
            d, std::vector<int16_t>(reference.begin() + target * c.channels, reference.end()),
            c.channels);
    }
    SoundFileReader reader;
    reader.open(mp3, "audioFromDisk");
    // Second 5 is past the 4.3 s of sound, and the seek fails with the text for the object's input
    // instead of stopping at the end.
    EXPECT_EQ(failureText([&] { reader.seekTime(5, "audioFromDisk"); }),
              "audioFromDisk:: 5th input: the time you request is bigger than the audiofile.");
  }
}

TEST(SoundFileReader, MissingDecodersAndUrlsGiveTheOpenTexts) {
  TempDir dir;
  const std::string mp3 = dir.file("x.mp3");
  tool(dir, {"sox", "-n", "-r", "44100", dir.file("x.wav"), "synth", "0.1", "sine", "440"});
  tool(dir, {"lame", "--quiet", dir.file("x.wav"), mp3});
  // With the MPEG decoder switched off, an MP3 gets a text of its own that names the library,
  // while a file that is not there gets the general one.
  SoundFileReader reader(kOwnParserOnly);
  EXPECT_EQ(failureText([&] { reader.open(mp3, "audioFromDisk"); }),
            "audioFromDisk:: \"mpglib\" library not found to decode file - " + mp3);
  EXPECT_EQ(failureText([&] { reader.open(dir.file("none.wav"), "table"); }),
            "table:: sample not found or invalid - " + dir.file("none.wav"));
  // This test sets no resolver, so a URL reaches the reader as a plain name and gets the same text
  // as a missing file.
  for (std::string url : {"http://localhost/a.wav", "https://localhost/a.mp3"})
    EXPECT_EQ(failureText([&] { reader.open(url, "table"); }),
              "table:: sample not found or invalid - " + url);
}

// --- The sample generator ---------------------------------------------------------------------

TEST(SampleGenerator, ReadsTheChosenChannelWithSkipSizeAndRate) {
  // The expected values below use libsndfile's scale of 32768, so they hold only when it does the
  // reading.
  if (!sndfilePresent()) GTEST_SKIP() << kSndfileAbsent;
  TempDir dir;
  // The space in the name makes the quotes in the command necessary.
  const std::string file = dir.file("with space.wav");
  tool(dir, {"sox", "-r", "22050", "-n", "-c", "2", "-b", "16", file, "synth", "1000s", "sine",
             "300", "square", "77"});
  const std::vector<int16_t> ref = soxS16(dir, file);
  // The channels hold different signals, so each case can tell which one was read.
  const std::vector<int16_t> left = channelOf(ref, 2, 0), right = channelOf(ref, 2, 1);
  ASSERT_EQ(left.size(), 1000u);
  struct Case {
    std::string args;
    // A reference to one of the two vectors above, which live until the end of the test.
    const std::vector<int16_t>& channel;
    int from, count;
  };
  const std::string quoted = "\"" + file + "\"";
  // The skip counts against the requested size: 100 with a skip of 40 leaves 60 values. A size
  // beyond the file is cut to what is there, so 5000 from frame 999 of 1000 gives 1. The last case
  // uses commas in place of spaces.
  const Case cases[] = {
      {"-1 " + quoted, left, 0, 1000},
      {"-1 " + quoted + " 10", left, 10, 990},
      {"-1 " + quoted + " 10 1", right, 10, 990},
      {"300 " + quoted + " 0 1", right, 0, 300},
      {"5000 " + quoted + " 999", left, 999, 1},
      {"100," + quoted + ",40", left, 40, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TableObject table;
    EXPECT_EQ(ask(table, "sample " + c.args), "");
    const std::vector<float> got = contents(table);
    // The table takes the size of what was read, not the size asked for.
    ASSERT_EQ(got.size(), std::size_t(c.count));
    for (int i = 0; i < c.count; ++i)
      ASSERT_NEAR(got[std::size_t(i)], float(c.channel[std::size_t(c.from + i)]) / 32768.0f, 0)
          << i;
    TableGuard guard(*table.table());
    // The rate comes from the file; the command has no argument for it.
    EXPECT_EQ(guard->sampleRate, 22050);
  }
}

TEST(SampleGenerator, ChecksItsArgumentsInOrder) {
  TempDir dir;
  const std::string file = dir.file("k.wav");
  tool(dir,
       {"sox", "-r", "44100", "-n", "-c", "1", "-b", "16", file, "synth", "1000s", "sine", "300"});
  struct Case {
    std::string args, text;
  };
  // Apart from the first, which gives too little, each line breaks one rule. -1 is allowed as "the
  // whole file", so the size check begins at -2. A skip of 150 is within the file's 1000 frames
  // but beyond the size of 100, and 1001 is beyond the file itself.
  const Case cases[] = {
      {"100",
       "table:: sample: can't make sample table without at least the size and the filename."},
      {"100 " + file + " 0 2", "table:: sample: can only readout channel 0 or 1."},
      {"100 " + file + " -1 1", "table:: sample: skip can't be negative."},
      {"-2 " + file, "table:: sample: size can't be negative."},
      {"100 " + file + " 150",
       "table:: sample: your read offset is bigger than the given size or bigger than the "
       "filesize."},
      {"-1 " + file + " 1001",
       "table:: sample: your read offset is bigger than the given size or bigger than the "
       "filesize."},
      {"-1 " + dir.file("missing.wav"),
       "table:: sample not found or invalid - " + dir.file("missing.wav")},
  };
  // One table for all the cases, so damage done by one refusal would show in the next.
  TableObject table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // ask puts "!" in front of a failure's text, which tells it from an ordinary reply.
    EXPECT_EQ(ask(table, "sample " + c.args), "!" + c.text);
    // 16 is the size the table had before any command was accepted.
    EXPECT_EQ(contents(table).size(), 16u) << "a refused definition leaves the table as it was";
  }
}

TEST(SampleGenerator, Mp3LengthComesFromTheFrameIndex) {
  TempDir dir;
  const std::string wav = dir.file("s.wav"), mp3 = dir.file("s.mp3");
  tool(dir, {"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", wav, "synth", "1", "sine", "440"});
  tool(dir, {"lame", "--quiet", "--add-id3v2", "--tt", "t", wav, mp3});
  TableObject table;
  // With -1 the size has to come from the MP3 itself.
  EXPECT_EQ(ask(table, "sample -1 " + mp3), "");
  // The table holds what decodes within the index's length.
  const std::vector<int16_t> ref = [&] {
    // mpg123 writes a WAV, which soxS16 then turns into plain samples. The lambda lets the
    // reference be const although it takes two steps.
    tool(dir, {"mpg123", "-q", "-s", "-w", dir.file("s.dec.wav"), mp3});
    return soxS16(dir, dir.file("s.dec.wav"));
  }();
  const std::vector<float> got = contents(table);
  // The frame index counts more than playback yields, so an equal size shows that the table was
  // not padded with silence up to the index's length.
  ASSERT_EQ(got.size(), ref.size());
  for (std::size_t k = 0; k < got.size(); ++k)
    ASSERT_NEAR(got[k], float(ref[k]) / 32767, 2.0f / 32767) << k;
  TableGuard guard(*table.table());
  EXPECT_EQ(guard->sampleRate, 44100);
}

// --- Files a patch names that are no regular files --------------------------------------------
// A named pipe opened for reading blocks until a writer comes, which would hold the command
// thread (and the end of input) forever. Every object that opens files a patch names refuses
// them with its own text, and the engine still ends at end of input.

void makePipe(const std::string& path) {
  // A fatal assertion needs a function that returns void and leaves only this helper; the calling
  // test goes on.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

TEST(SpecialFiles, OnlyRegularFilesAreOpened) {
  TempDir dir;
  makePipe(dir.file("pipe"));
  std::filesystem::create_directory(dir.file("folder"));
  // A link is judged by what it leads to: this one has to be refused as a pipe, and the one to the
  // plain file accepted.
  std::filesystem::create_symlink(dir.file("pipe"), dir.file("link"));
  {
    // An empty file is enough, since only the kind of file is being tested and not its content.
    std::FILE* f = std::fopen(dir.file("plain").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  std::filesystem::create_symlink(dir.file("plain"), dir.file("plainLink"));
  const struct {
    std::string path;
    bool regular;
  } cases[] = {{dir.file("pipe"), false},    {dir.file("folder"), false},
               {dir.file("link"), false},    {"/dev/null", false},
               {dir.file("missing"), false}, {dir.file("plain"), true},
               {dir.file("plainLink"), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(isReadableRegularFile(c.path.c_str()), c.regular) << c.path;
    // Opens the path as well, because the check and the open must agree on every case. A
    // descriptor is returned only for a regular file and belongs to the caller, who closes it.
    const int fd = openRegularFile(c.path.c_str());
    EXPECT_EQ(fd >= 0, c.regular) << c.path;
    if (fd >= 0) close(fd);
  }
}

// Through the engine binary: a blocked open would leave a command without its reply.
TEST(SpecialFiles, NamedPipesAreRefusedByEveryObjectThatOpensFiles) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.wav"), midiPipe = dir.file("pipe.mid");
  // No process ever opens these pipes for writing, so an ordinary blocking open for reading would
  // wait without end.
  makePipe(pipe);
  makePipe(midiPipe);
  std::filesystem::create_directory(dir.file("compact"));
  makePipe(dir.file("compact/H0e090a.wav"));
  makePipe(dir.file("compact/H0e180a.wav"));
  std::filesystem::create_directory(dir.file("plugins"));
  // Two names, to cover both kinds of plug-in file name.
  makePipe(dir.file("plugins/pipePlugin.so"));
  makePipe(dir.file("plugins/pipePlugin-vst.so"));
  EngineProcess engine(
      EngineProcess::Mode::Console, {"_engine742"},
      {"VEK_HRTF_DIR=" + dir.path().string(), "VEK_PLUGIN_PATH=" + dir.file("plugins")});
  // A limit on each reply turns a blocked engine into a failed comparison instead of a test that
  // never ends.
  constexpr int kReplyMs = 10000;
  // The objects are numbered in order of creation, and the later commands address them by these
  // numbers: 0 the table, 1 the sound player, 2 the MIDI player.
  EXPECT_EQ(engine.askLine("_newobj=table", kReplyMs), "ok:0");
  EXPECT_EQ(engine.askLine("0,text:sample -1 " + pipe, kReplyMs),
            "_table:: sample not found or invalid - " + pipe);
  // The path in the reply shows that the file was looked for under the folder given in
  // VEK_HRTF_DIR, where this name is a pipe.
  EXPECT_EQ(engine.askLine("0,text:hrtf 0 90 0 0", kReplyMs),
            "_table:: sample not found or invalid - " + dir.file("compact/H0e180a.wav"));
  EXPECT_EQ(engine.askLine("_newobj=audioFromDisk", kReplyMs), "ok:1");
  // Giving the object its file name brings no complaint; the refusal comes with the "_kon" command
  // that follows.
  EXPECT_EQ(engine.askLine("1,text:" + pipe, kReplyMs), "");
  EXPECT_EQ(engine.askLine("_kon=1,1065353216,0", kReplyMs),
            "_audioFromDisk:: sample not found or invalid - " + pipe);
  EXPECT_EQ(engine.askLine("_newobj=midiFromDisk", kReplyMs), "ok:2");
  EXPECT_EQ(engine.askLine("2,text:" + midiPipe, kReplyMs), "");
  EXPECT_EQ(
      engine.askLine("_kon=2,1065353216,0", kReplyMs),
      "_midiFromDisk:: sorry, the file '" + midiPipe + "' does not exist or is not a MIDI file.");
  // A pipe in the plug-in folder gives the same text as a plug-in that does not exist.
  for (const char* name : {"pipePlugin", "pipePlugin-vst"})
    EXPECT_EQ(engine.askLine(std::string("_newobj=") + name, kReplyMs),
              "_Can't add new object: object does not exist or plugin not found.")
        << name;
  // The engine ends normally once its input does, which it could not do with its command thread
  // stuck in an open.
  EXPECT_EQ(engine.finish(), 0);
  // With plug-ins in a process of their own, the host is never sent a pipe to open.
  EngineProcess isolated(
      EngineProcess::Mode::Console, {"_engine742"},
      {"VEK_PLUGIN_PATH=" + dir.file("plugins"), "VEK_PLUGIN_ISOLATION=process"});
  for (const char* name : {"pipePlugin", "pipePlugin-vst"})
    EXPECT_EQ(isolated.askLine(std::string("_newobj=") + name, kReplyMs),
              "_Can't add new object: object does not exist or plugin not found.")
        << name;
  // This engine too has to end normally, with the plug-in host in the picture.
  EXPECT_EQ(isolated.finish(), 0);
}

}  // namespace
}  // namespace vek::test

#pragma once
// Reading sound files: the engine's own RIFF/WAVE parser, MPEG audio through the decoder library
// (loaded at run time, optional), every other format through libsndfile (loaded at run time,
// optional) and Ogg Vorbis through vorbisfile. Used by the sample and hrtf generators and by the
// disk player. Only regular files are opened (a named pipe would block the opening thread).
// Opening, closing and seeking run on the control or command thread, and they leave the decoders
// ready (those that build their state in their first read have read already); read() may run on
// the audio thread: it never allocates, and it reads the file in fixed pieces.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tables/table.h"

namespace vek {

// Turns a name into a local file name. Throws Failure with the text the open should report.
// The download cache takes this place for names that are URLs.
class SoundFileResolver {
 public:
  virtual ~SoundFileResolver() = default;
  virtual std::string resolve(std::string_view name, std::string_view owner) = 0;
};

// Names come back unchanged; URLs ("http://", "https://") are refused with the open's own
// "sample not found or invalid" text, as there is no download cache to fetch them.
class LocalFilesOnly final : public SoundFileResolver {
 public:
  std::string resolve(std::string_view name, std::string_view owner) override;
};

// The resolver every reader uses; LocalFilesOnly until another is set. Command thread.
SoundFileResolver& soundFileResolver();
void setSoundFileResolver(SoundFileResolver* resolver);  // null restores LocalFilesOnly

// The MPEG audio decoder library: the setting VEK_MPGLIB (a file name; empty means absent),
// else libvek_mpglib.so in the folder of the executable. Loaded once; true when all three
// functions were found.
bool mpegDecoderAvailable();

// Which of the optional decoders a reader may use when they are present.
struct OptionalDecoders {
  bool mpeg = true;
  bool sndfile = true;
};

enum class SoundFormat { none = -1, wav = 0, mpeg = 1, sndfile = 2, vorbis = 3 };

// A valid MPEG audio frame header (big-endian word) and what it tells.
struct MpegHeader {
  int sampleRate = 0;
  int samplesPerFrame = 0;
  int64_t frameBytes = 0;  // from this header to the next
  static bool parse(uint32_t word, MpegHeader& out);
};

class SoundFileReader {
 public:
  // Frames one WAV or libsndfile piece holds; reads of any length are served in such pieces.
  static constexpr int kPieceFrames = 1024;

  explicit SoundFileReader(OptionalDecoders decoders = {});
  ~SoundFileReader();
  SoundFileReader(const SoundFileReader&) = delete;
  SoundFileReader& operator=(const SoundFileReader&) = delete;

  // Closes what is open and opens `name`; throws Failure with the texts that name `owner`.
  void open(std::string_view name, std::string_view owner);
  void close();

  // Fills `frames` frames of left and right (mono files give both the same samples); returns how
  // many came from the file, the rest are zero. At the end of the file the reader closes.
  // Audio thread allowed: no allocation, no lock.
  int read(float* left, float* right, int frames);

  // The position as a fraction (0 … 1) of the file, or a time in seconds. WAV files ignore both.
  // Throws Failure (owner's texts) for a time beyond an MPEG file's end.
  void seekFraction(double fraction, std::string_view owner);
  void seekTime(double seconds, std::string_view owner);

  // The length in frames: the header's count, or for MPEG audio the frame index's.
  int64_t lengthInFrames();

  bool isOpen() const { return format_ != SoundFormat::none; }
  SoundFormat format() const { return format_; }
  int sampleRate() const { return sampleRate_; }
  int bits() const { return bits_; }
  int64_t frames() const { return frames_; }
  int channels() const { return channels_; }
  int64_t framesDelivered() const { return delivered_; }

 private:
  struct Wav;
  struct Mpeg;
  struct Sndfile;
  struct Vorbis;

  bool mpegAvailable() const;
  bool sndfileAvailable() const;
  void endOfFile();
  // Each decoder in turn on a regular file's descriptor, which they copy; true when one took it.
  bool openDescriptor(int fd, bool endsIn3);
  bool openWav(int fd);
  bool openMpeg(int fd);
  bool openSndfile(int fd);
  bool openVorbis(int fd);
  int readWav(float* left, float* right, int frames);
  int readMpeg(float* left, float* right, int frames);
  int readSndfile(float* left, float* right, int frames);
  int readVorbis(float* left, float* right, int frames);
  void buildMpegIndex();
  void seekMpegToSample(int64_t sample, std::string_view owner);
  void seekSndfile(int64_t frame);
  void vorbisSought();

  SoundFormat format_ = SoundFormat::none;
  int sampleRate_ = 0;
  int bits_ = 0;
  int64_t frames_ = 0;
  int channels_ = 0;
  int fileChannels_ = 0;  // as the file has them
  int64_t delivered_ = 0;
  OptionalDecoders decoders_;

  std::unique_ptr<Wav> wav_;
  std::unique_ptr<Mpeg> mpeg_;
  std::unique_ptr<Sndfile> sndfile_;
  std::unique_ptr<Vorbis> vorbis_;
};

// The sample generator's reading: `size` frames (-1: the whole file) of channel `channel` (0 or
// 1) after `skip` frames, within the table memory budget (`replacedBytes` count as free). The
// contents carry the file's sample rate. Throws Failure with the generator's texts.
TableContents readSampleTable(std::string_view name, int64_t size, int64_t skip, int channel,
                              uint64_t replacedBytes);

}  // namespace vek

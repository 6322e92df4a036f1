#include "tables/sound_file_reader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "platform/program_folders.h"
#include "platform/regular_file.h"
#include "tables/mpeg/mpglib.h"
#include "tables/sndfile_library.h"

namespace vek {

// --- Name resolution ------------------------------------------------------------------------

namespace {

// Borrowed, not owned: an installed resolver must outlive its use here. Null selects the local
// default.
SoundFileResolver* installedResolver = nullptr;

[[noreturn]] void failNotFound(std::string_view owner, std::string_view name) {
  // The views carry no terminating zero, so their lengths are passed as precisions; the name is
  // cut to 1500 characters to bound the message.
  failf("%.*s:: sample not found or invalid - %.*s", int(owner.size()), owner.data(),
        int(std::min<std::size_t>(name.size(), 1500)), name.data());
}

}  // namespace

// Refuses web addresses with the same error as a missing file. Other names pass unchanged, so a
// relative one is looked up from the working directory.
std::string LocalFilesOnly::resolve(std::string_view name, std::string_view owner) {
  if (name.starts_with("http://") || name.starts_with("https://")) failNotFound(owner, name);
  return std::string(name);
}

SoundFileResolver& soundFileResolver() {
  static LocalFilesOnly local;
  return installedResolver ? *installedResolver : local;
}

void setSoundFileResolver(SoundFileResolver* resolver) {
  installedResolver = resolver;
}

// --- The MPEG audio decoder library -----------------------------------------------------------

namespace {

struct MpegLibrary {
  InitMP3Function init = nullptr;
  DecodeMP3Function decode = nullptr;
  ExitMP3Function exit = nullptr;

  bool present() const { return init && decode && exit; }

  // The load runs once, on first use, and its result is kept even when the library is absent;
  // reading can then call get() without loading anything.
  static const MpegLibrary& get() {
    static const MpegLibrary library = load();
    return library;
  }

 private:
  static MpegLibrary load() {
    MpegLibrary lib;
    std::string name;
    if (const char* setting = std::getenv("VEK_MPGLIB")) {
      name = setting;
    } else {
      // The build tree keeps it beside the executable, an installation in lib/vek/.
      for (const std::string& folder : libraryFolders()) {
        name = folder + "/libvek_mpglib.so";
        if (access(name.c_str(), F_OK) == 0) break;
      }
    }
    if (name.empty()) return lib;
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return lib;
    lib.init = reinterpret_cast<InitMP3Function>(dlsym(handle, "InitMP3"));
    lib.decode = reinterpret_cast<DecodeMP3Function>(dlsym(handle, "decodeMP3"));
    lib.exit = reinterpret_cast<ExitMP3Function>(dlsym(handle, "ExitMP3"));
    if (!lib.present()) {
      dlclose(handle);
      return {};
    }
    return lib;
  }
};

// A file read through a fixed buffer: no allocation after opening, so the audio thread may read.
class ByteStream {
 public:
  ~ByteStream() { close(); }

  // Reads a copy of `fd` (a regular file's), which it closes with the stream.
  bool open(int fd) {
    close();
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close();
      return false;
    }
    size_ = st.st_size;
    begin_ = end_ = 0;
    offset_ = 0;
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool isOpen() const { return fd_ >= 0; }
  int64_t size() const { return size_; }
  int64_t tell() const { return offset_ - int64_t(end_ - begin_); }

  // Clamps to the file and drops the buffer; the file is touched again by the next read.
  void seek(int64_t position) {
    offset_ = std::clamp<int64_t>(position, 0, size_);
    begin_ = end_ = 0;
  }

  // Reads up to n bytes; fewer only at the end of the file (or on a read error).
  std::size_t read(void* to, std::size_t n) {
    auto* out = static_cast<unsigned char*>(to);
    std::size_t done = 0;
    while (done < n) {
      if (begin_ == end_ && !fill()) break;
      std::size_t take = std::min(n - done, end_ - begin_);
      std::memcpy(out + done, buffer_ + begin_, take);
      begin_ += take;
      done += take;
    }
    return done;
  }

  // Bytes at `position` without moving the stream.
  std::size_t readAt(int64_t position, void* to, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got =
          pread(fd_, static_cast<char*>(to) + done, n - done, off_t(position) + off_t(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += std::size_t(got);
    }
    return done;
  }

 private:
  bool fill() {
    if (fd_ < 0) return false;
    ssize_t got;
    do {
      // A signal may interrupt the call before it has read anything; that is retried and not taken
      // for the end of the file.
      got = pread(fd_, buffer_, sizeof buffer_, off_t(offset_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    begin_ = 0;
    end_ = std::size_t(got);
    offset_ += got;
    return true;
  }

  int fd_ = -1;
  int64_t size_ = 0;
  int64_t offset_ = 0;  // of the byte after the buffer's contents
  unsigned char buffer_[16384];
  std::size_t begin_ = 0, end_ = 0;
};

uint32_t little32(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint16_t little16(const unsigned char* b) {
  return uint16_t(b[0] | b[1] << 8);
}
uint32_t big32(const unsigned char* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// Reads the stream byte by byte until the four bytes just read are `tag`; false at the end of
// the file.
bool scanFor(ByteStream& in, const char* tag) {
  // The window slides by one byte, so the tag is found at any alignment, and `have` prevents a
  // match before four bytes have been read. On success the stream stands just after the tag.
  unsigned char window[4] = {0, 0, 0, 0};
  std::size_t have = 0;
  for (;;) {
    unsigned char c;
    if (in.read(&c, 1) != 1) return false;
    std::memmove(window, window + 1, 3);
    window[3] = c;
    if (have < 4) ++have;
    if (have == 4 && std::memcmp(window, tag, 4) == 0) return true;
  }
}

// Silences the frames from `from` on in both channels; nothing happens when the block was filled
// completely.
void zeroFrom(float* left, float* right, int from, int frames) {
  if (from >= frames) return;
  std::fill(left + from, left + frames, 0.0f);
  std::fill(right + from, right + frames, 0.0f);
}

}  // namespace

bool mpegDecoderAvailable() {
  return MpegLibrary::get().present();
}

// --- MPEG frame headers -----------------------------------------------------------------------

bool MpegHeader::parse(uint32_t h, MpegHeader& out) {
  static constexpr int kBitrates[2][3][16] = {
      // MPEG-1: layers I, II, III
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      // MPEG-2 and 2.5
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  static constexpr int kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  // A frame header starts with eleven set bits, the sync pattern.
  if ((h >> 21) != 0x7FF) return false;
  const unsigned version = (h >> 19) & 3, layerBits = (h >> 17) & 3;
  const unsigned bitrateIndex = (h >> 12) & 15, rateIndex = (h >> 10) & 3;
  // Rejects the reserved version, layer, sample rate and emphasis codes, and the bitrate indexes 0
  // (free format) and 15 (invalid), for which no frame length can be computed. `out` is untouched
  // on rejection.
  if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 ||
      (h & 3) == 2)
    return false;
  const int layer = 4 - int(layerBits);  // 1, 2 or 3
  const bool mpeg1 = version == 3;
  const int64_t bitrate = int64_t(kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrateIndex]) * 1000;
  const int rate = kRates[version][rateIndex];
  const int64_t padding = (h >> 9) & 1;
  out.sampleRate = rate;
  out.samplesPerFrame = layer == 1 ? 384 : (layer == 3 && !mpeg1) ? 576 : 1152;
  out.frameBytes = layer == 1 ? (12 * bitrate / rate + padding) * 4
                              : bitrate * out.samplesPerFrame / rate / 8 + padding;
  return true;
}

// --- Per-format state -----------------------------------------------------------------------

struct SoundFileReader::Wav {
  ByteStream in;
  int bytesPerSample = 2;
  int frameBytes = 0;
  // A sample is raw * scale - offset; openWav() sets both to suit the sample width.
  float scale = 1.0f / 32767;
  float offset = 0;
  int64_t framesRead = 0;
  unsigned char piece[16384];
};

struct SoundFileReader::Mpeg {
  static constexpr std::size_t kInBytes = 16384, kOutBytes = 8192;
  struct IndexEntry {
    int64_t offset;
    int64_t samplesBefore;
  };

  ByteStream in;
  mpstr state{};
  bool decoderMade = false;
  unsigned char input[kInBytes];
  unsigned char output[kOutBytes];
  int outBytes = 0, outPos = 0;
  int64_t fileSize = 0;
  int64_t firstFrame = 0;  // offset of the first valid frame header
  bool indexed = false;
  std::vector<IndexEntry> index;
  int64_t indexedSamples = 0;  // of every indexed frame
  // Playback's timeline, as the decoder gives it from the file's start: an information frame
  // (Xing or Info) leading the stream is no audio, and with the encoder's delays in it the
  // decoder leaves out `trimStart` samples of the audio frames at the start and ends at their
  // sample `playEnd` (-1: at the end of the file).
  std::size_t firstAudio = 0;  // the index entry of the first audio frame
  int64_t trimStart = 0;
  int64_t playEnd = -1;
  // After a seek into the middle, the decoder starts without the information frame and gives
  // every sample: the frames left to deliver (-1: no count, the decoder trims by itself).
  int64_t remaining = -1;

  ~Mpeg() { release(); }
  void release() {
    if (decoderMade) MpegLibrary::get().exit(&state);
    decoderMade = false;
  }
  bool restart() {
    release();
    outPos = outBytes = 0;
    decoderMade = MpegLibrary::get().init(&state) != 0;
    return decoderMade;
  }
  // Feeds the next piece of the file; false when nothing is left or decoding failed.
  bool feed() {
    std::size_t n = in.read(input, kInBytes);
    if (n == 0) return false;
    int done = 0;
    int result = MpegLibrary::get().decode(&state, input, int(n), output, int(kOutBytes), &done);
    outPos = 0;
    outBytes = result == MP3_OK ? done : 0;
    return result != MP3_ERR;
  }
  // Decodes more into the output, feeding the file as needed; false at the end of the stream
  // or on a decoding error.
  bool refill() {
    int got = 0;
    int result = MpegLibrary::get().decode(&state, nullptr, 0, output, int(kOutBytes), &got);
    outPos = 0;
    outBytes = result == MP3_OK ? got : 0;
    if (result == MP3_NEED_MORE && !feed()) result = MP3_ERR;
    return result != MP3_ERR;
  }
  // Passes over `frames` decoded frames of `frameBytes` each; false when the stream ended first.
  bool skip(int64_t frames, int frameBytes) {
    while (frames > 0) {
      if (outPos + frameBytes > outBytes) {
        if (!refill()) return false;
        continue;
      }
      const int64_t take = std::min<int64_t>(frames, (outBytes - outPos) / frameBytes);
      outPos += int(take) * frameBytes;
      frames -= take;
    }
    return true;
  }
};

// Owns the open handle. `interleaved` stays empty for mono, which is read straight into the
// caller's buffer.
struct SoundFileReader::Sndfile {
  SNDFILE* file = nullptr;
  int channels = 1;
  std::vector<float> interleaved;
  ~Sndfile() {
    if (file) SndfileLibrary::get().close(file);
  }
};

struct SoundFileReader::Vorbis {
  OggVorbis_File file{};
  bool open = false;
  int realChannels = 1;
  char buffer[2048];
  int samples = 0, position = 0;
  bool ended = false;
  ~Vorbis() {
    if (open) ov_clear(&file);
  }
  // Decodes the next piece into the buffer; false at the end of the stream or on a decoding
  // error, after which the stream is not read again (at its end vorbisfile would look for more
  // pages, which may allocate).
  bool decode() {
    if (ended) return false;
    int bitstream = 0;
    const long got = ov_read(&file, buffer, sizeof buffer, 0, 2, 1, &bitstream);
    samples = got > 0 ? int(got / 2) : 0;
    position = 0;
    ended = samples == 0;
    return !ended;
  }
  // The first read builds vorbisfile's decoder (some 500 heap calls), and its scratch memory
  // grows with the first long blocks: the opening thread decodes the start of the stream and
  // goes back to it, so that the block's reads find everything made. False when the stream
  // cannot go back.
  bool warmUp() {
    constexpr long kFrames = 16384;  // a few of the longest blocks (8192 frames)
    const ogg_int64_t start = ov_pcm_tell(&file);
    for (long frames = 0; frames < kFrames && decode();)
      frames += samples / realChannels;
    return ov_pcm_seek(&file, start) == 0;
  }
  // The first piece after an open or a seek, decoded on that thread.
  void prime() {
    ended = false;
    decode();
  }
  // The next 16-bit sample of the stream; false at its end or on a decoding error.
  bool next(float& value) {
    if (position >= samples && !decode()) return false;
    int16_t s;
    std::memcpy(&s, buffer + 2 * position++, 2);
    value = float(s) / 32767.0f;
    return true;
  }
};

// --- The reader -----------------------------------------------------------------------------

SoundFileReader::SoundFileReader(OptionalDecoders decoders) : decoders_(decoders) {}
SoundFileReader::~SoundFileReader() {
  close();
}

void SoundFileReader::open(std::string_view name, std::string_view owner) {
  close();
  const std::string path = soundFileResolver().resolve(name, owner);
  const bool endsIn3 = !path.empty() && path.back() == '3';
  // Every decoder reads the one descriptor that was checked to be a regular file's, so a named
  // pipe or a device never blocks the opening thread.
  if (const int fd = openRegularFile(path.c_str()); fd >= 0) {
    const bool opened = openDescriptor(fd, endsIn3);
    ::close(fd);
    if (opened) return;
  }
  if (endsIn3 && !mpegAvailable())
    failf("%.*s:: \"mpglib\" library not found to decode file - %.*s", int(owner.size()),
          owner.data(), int(std::min<std::size_t>(name.size(), 1500)), name.data());
  failNotFound(owner, name);
}

namespace {

// An Ogg stream whose first packet is (or may be, when the file is too short to tell) a Vorbis
// identification header.
bool mayBeOggVorbis(int fd) {
  unsigned char head[64];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 4 || std::memcmp(head, "OggS", 4) != 0) return false;
  if (n < 27) return true;
  const std::size_t packet = 27 + std::size_t(head[26]);
  if (packet + 7 > std::size_t(n)) return true;
  return std::memcmp(head + packet, "\x01vorbis", 7) == 0;
}

}  // namespace

bool SoundFileReader::openDescriptor(int fd, bool endsIn3) {
  if (openVorbis(fd)) return true;
  // libsndfile keeps what it set up for an Ogg Vorbis stream it then fails to read (a file cut
  // short in its headers: about 6 KB at every open); vorbisfile has the last word on those.
  // Other Ogg streams (Opus, FLAC) are libsndfile's.
  if (mayBeOggVorbis(fd)) return false;
  if (endsIn3 && openMpeg(fd)) return true;
  if (!endsIn3 && openSndfile(fd)) return true;
  return openWav(fd);
}

bool SoundFileReader::mpegAvailable() const {
  return decoders_.mpeg && MpegLibrary::get().present();
}

bool SoundFileReader::sndfileAvailable() const {
  return decoders_.sndfile && SndfileLibrary::get().canRead();
}

// Drops whichever decoder state exists. The description of the last file (rate, length, channels)
// is not reset here.
void SoundFileReader::close() {
  wav_.reset();
  mpeg_.reset();
  sndfile_.reset();
  vorbis_.reset();
  format_ = SoundFormat::none;
  delivered_ = 0;
}

// Ends the file from read(): the state is kept (freeing it could reach the allocator on the
// audio thread) and dropped by the next open or close on the control thread.
void SoundFileReader::endOfFile() {
  // The WAV descriptor can be closed here because that frees no memory; the other formats keep
  // their handles until the state is dropped.
  if (wav_) wav_->in.close();
  format_ = SoundFormat::none;
}

int SoundFileReader::read(float* left, float* right, int frames) {
  int got = 0;
  if (frames > 0) {
    switch (format_) {
      case SoundFormat::wav:
        got = readWav(left, right, frames);
        break;
      case SoundFormat::mpeg:
        got = readMpeg(left, right, frames);
        break;
      case SoundFormat::sndfile:
        got = readSndfile(left, right, frames);
        break;
      case SoundFormat::vorbis:
        got = readVorbis(left, right, frames);
        break;
      case SoundFormat::none:
        break;
    }
  }
  // The caller gets a full block in every case: frames beyond the end, or with no file open, are
  // silence. The return value tells how many are real.
  zeroFrom(left, right, got, frames);
  delivered_ += got;
  return got;
}

// --- WAV ------------------------------------------------------------------------------------

bool SoundFileReader::openWav(int fd) {
  auto wav = std::make_unique<Wav>();
  ByteStream& in = wav->in;
  if (!in.open(fd)) return false;
  unsigned char b[16];
  if (in.read(b, 12) != 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
    return false;
  if (in.read(b, 4) != 4) return false;
  if (std::memcmp(b, "fmt ", 4) != 0) {
    in.seek(in.tell() - 3);
    if (!scanFor(in, "fmt ")) return false;
  }
  if (in.read(b, 4) != 4) return false;  // the chunk size
  if (in.read(b, 16) != 16) return false;
  unsigned tag = little16(b);
  const unsigned channels = little16(b + 2), bits = little16(b + 14);
  const uint32_t rate = little32(b + 4);
  // Files of more than two channels are written as WAVE_FORMAT_EXTENSIBLE; their sub-format
  // (after the extension size, valid bits and channel mask) tells whether the samples are PCM.
  if (tag == 0xFFFE) {
    if (in.read(b, 10) != 10) return false;
    tag = little16(b + 8);
  }
  // No channels would divide by zero below.
  if (tag != 1 || channels == 0 || channels > 1000 || (bits != 8 && bits != 16)) return false;
  if (!scanFor(in, "data")) return false;
  if (in.read(b, 4) != 4) return false;
  const int64_t dataBytes = little32(b);
  wav->bytesPerSample = int(bits / 8);
  wav->frameBytes = wav->bytesPerSample * int(channels);
  wav->scale = bits == 8 ? 1.0f / 128 : 1.0f / 32767;
  wav->offset = bits == 8 ? 1.0f : 0.0f;
  // A header may promise more than the file holds (a truncated file): count what is there.
  const int64_t present = std::min(dataBytes, in.size() - in.tell());
  frames_ = present / wav->bytesPerSample / int64_t(channels);
  sampleRate_ = int(std::min<uint32_t>(rate, 0x7FFFFFFF));
  bits_ = int(bits);
  channels_ = channels == 1 ? 1 : 2;
  fileChannels_ = int(channels);
  wav_ = std::move(wav);
  format_ = SoundFormat::wav;
  return true;
}

int SoundFileReader::readWav(float* left, float* right, int frames) {
  Wav& w = *wav_;
  // At least 8: openWav() admits up to 1000 channels of 2 bytes, and 16384 / 2000 = 8. With 0 the
  // loop below would deliver nothing.
  const int perPiece = int(sizeof w.piece) / w.frameBytes;
  int done = 0;
  while (done < frames) {
    const int64_t left_in_file = frames_ - w.framesRead;
    // The smallest of what the caller still wants, what fits the piece and what the data chunk has
    // left, so that chunks after the data are not played.
    const int want = int(std::min<int64_t>({frames - done, perPiece, left_in_file}));
    if (want <= 0) break;
    const int got = int(w.in.read(w.piece, std::size_t(want) * std::size_t(w.frameBytes)) /
                        std::size_t(w.frameBytes));
    // Only the first two channels of each frame are heard; the frame size steps over the rest.
    for (int i = 0; i < got; ++i) {
      const unsigned char* f = w.piece + std::size_t(i) * std::size_t(w.frameBytes);
      float l, r;
      if (w.bytesPerSample == 1) {
        // 8-bit samples are unsigned around 128: 128 / 128 - 1 = 0 is silence and 0 gives -1. A
        // mono sample goes to both sides.
        l = float(f[0]) * w.scale - w.offset;
        r = fileChannels_ == 1 ? l : float(f[1]) * w.scale - w.offset;
      } else {
        l = float(int16_t(little16(f))) * w.scale - w.offset;
        r = fileChannels_ == 1 ? l : float(int16_t(little16(f + 2))) * w.scale - w.offset;
      }
      left[done + i] = l;
      right[done + i] = r;
    }
    done += got;
    w.framesRead += got;
    if (got < want) break;
  }
  // The file ends together with its last frame, not one read later: a block that exactly finishes
  // it is returned in full, yet format_ is already none.
  if (w.framesRead >= frames_ || done < frames) endOfFile();
  return done;
}

// --- MPEG audio -----------------------------------------------------------------------------

namespace {

// Where the audio starts after an ID3v2 tag at the start of the file (0 without one).
int64_t audioStartAfterId3(const ByteStream& in) {
  unsigned char head[4096];
  // Looks for the tag within the first 4096 bytes, so it need not stand at the very start.
  const std::size_t n = in.readAt(0, head, sizeof head);
  if (n < 10) return 0;
  const void* found = memmem(head, n, "ID3", 3);
  if (!found) return 0;
  const std::size_t at = std::size_t(static_cast<const unsigned char*>(found) - head);
  if (at + 10 > n) return 0;
  const unsigned char* tag = head + at;
  // Major versions from 5 on and set low flag bits are not taken for a tag; the audio is then
  // searched from the start of the file.
  if (tag[3] >= 5 || (tag[5] & 0x0F) != 0) return 0;
  // The size has 7 bits in each byte: 0, 0, 2, 1 means 2 * 128 + 1 = 257. The 10 header bytes are
  // not included, nor the 10 of a footer, which flag 0x10 announces.
  const int64_t size = int64_t(tag[6] & 0x7F) << 21 | int64_t(tag[7] & 0x7F) << 14 |
                       (tag[8] & 0x7F) << 7 | (tag[9] & 0x7F);
  return int64_t(at) + 10 + size + ((tag[5] & 0x10) ? 10 : 0);
}

}  // namespace

bool SoundFileReader::openMpeg(int fd) {
  if (!mpegAvailable()) return false;
  auto mpeg = std::make_unique<Mpeg>();
  if (!mpeg->in.open(fd)) return false;
  if (!mpeg->restart()) return false;
  mpeg->fileSize = mpeg->in.size();
  const int64_t start = audioStartAfterId3(mpeg->in);
  const std::size_t n = mpeg->in.readAt(start, mpeg->input, Mpeg::kInBytes);
  MpegHeader header;
  std::size_t at = 0;
  for (; at + 4 <= n; ++at)
    if (MpegHeader::parse(big32(mpeg->input + at), header)) break;
  if (at + 4 > n) return false;
  mpeg->firstFrame = start + int64_t(at);
  mpeg->in.seek(mpeg->firstFrame);
  if (!mpeg->feed() || mpeg->outBytes == 0) return false;
  const int channels = mpeg->state.channels;
  if (channels != 1 && channels != 2) return false;
  sampleRate_ = header.sampleRate;
  bits_ = 16;
  frames_ = 0;
  channels_ = channels;
  fileChannels_ = channels;
  mpeg_ = std::move(mpeg);
  format_ = SoundFormat::mpeg;
  return true;
}

int SoundFileReader::readMpeg(float* left, float* right, int frames) {
  Mpeg& m = *mpeg_;
  const int frameBytes = 2 * fileChannels_;
  if (m.remaining >= 0) frames = int(std::min<int64_t>(frames, m.remaining));
  int done = 0;
  while (done < frames) {
    if (m.outPos + frameBytes > m.outBytes) {
      if (!m.refill()) break;
      continue;
    }
    int16_t s[2];
    std::memcpy(s, m.output + m.outPos, std::size_t(frameBytes));
    m.outPos += frameBytes;
    left[done] = float(s[0]) / 32767.0f;
    right[done] = fileChannels_ == 2 ? float(s[1]) / 32767.0f : left[done];
    ++done;
  }
  if (m.remaining >= 0) m.remaining -= done;
  if (done < frames || m.remaining == 0) endOfFile();
  return done;
}

namespace {

// What an information frame (Xing or Info, as encoders put before the audio) tells: the number
// of audio frames and, in the encoder's extension (LAME's layout, also written by libavcodec),
// the encoder delay and the padding at the end.
struct InfoFrame {
  bool present = false;
  int64_t frames = 0;
  int delay = -1, padding = -1;
};

InfoFrame readInfoFrame(const ByteStream& in, int64_t offset, const MpegHeader& header) {
  InfoFrame info;
  unsigned char b[4];
  if (in.readAt(offset, b, 4) != 4) return info;
  const uint32_t word = big32(b);
  if (((word >> 17) & 3) != 1) return info;  // layer III only
  const bool mpeg1 = ((word >> 19) & 3) == 3, mono = ((word >> 6) & 3) == 3;
  const bool crc = ((word >> 16) & 1) == 0;
  const int64_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const int64_t tagAt = offset + 4 + (crc ? 2 : 0) + sideInfo;
  unsigned char tag[4 + 4 + 4 + 4 + 100 + 4 + 24];
  const int64_t available = std::min<int64_t>(sizeof tag, offset + header.frameBytes - tagAt);
  if (available < 8) return info;
  const std::size_t n = in.readAt(tagAt, tag, std::size_t(available));
  if (n < 8 || (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0)) return info;
  info.present = true;
  const uint32_t flags = big32(tag + 4);
  std::size_t at = 8;
  if (flags & 1) {
    if (at + 4 > n) return info;
    info.frames = big32(tag + at);
    at += 4;
  }
  at += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
  if (at + 24 > n) return info;
  const unsigned char* ext = tag + at;
  if (std::memcmp(ext, "LAME", 4) != 0 && std::memcmp(ext, "Lavf", 4) != 0 &&
      std::memcmp(ext, "Lavc", 4) != 0)
    return info;
  info.delay = ext[21] << 4 | ext[22] >> 4;
  info.padding = (ext[22] & 15) << 8 | ext[23];
  return info;
}

// The decoder's own delay, which it trims with the encoder's.
constexpr int64_t kDecoderDelay = 529;
// A decoder started in the middle of a stream gives good samples only once the bit reservoir
// (up to 511 bytes of earlier frames) and the overlap of the previous frame are in: a seek
// starts this far before its frame and passes over what comes first.
constexpr int64_t kPrerollBytes = 4096;
constexpr std::size_t kPrerollFrames = 8;

}  // namespace

void SoundFileReader::buildMpegIndex() {
  Mpeg& m = *mpeg_;
  if (m.indexed) return;
  m.index.clear();
  int64_t offset = m.firstFrame, samples = 0;
  unsigned char b[4];
  MpegHeader header, first;
  while (m.in.readAt(offset, b, 4) == 4 && MpegHeader::parse(big32(b), header)) {
    if (m.index.empty()) first = header;
    m.index.push_back({offset, samples});
    samples += header.samplesPerFrame;
    offset += std::max<int64_t>(header.frameBytes, 4);
  }
  m.indexed = true;
  m.indexedSamples = samples;
  if (m.index.empty()) return;
  const InfoFrame info = readInfoFrame(m.in, m.index[0].offset, first);
  if (!info.present) return;
  m.firstAudio = 1;
  if (info.frames > 0 && info.delay >= 0 && info.padding >= 0) {
    m.trimStart = info.delay + kDecoderDelay;
    m.playEnd = info.frames * first.samplesPerFrame - info.padding + kDecoderDelay;
  }
}

// `target` counts samples of playback's timeline. A target near the start decodes from the
// file's start as playback does; a later one starts the decoder a little before the target's
// frame and passes over the samples before the target.
void SoundFileReader::seekMpegToSample(int64_t target, std::string_view owner) {
  buildMpegIndex();
  Mpeg& m = *mpeg_;
  const int frameBytes = 2 * fileChannels_;
  const std::size_t audio = std::min(m.firstAudio, m.index.size());
  const int64_t audioStart =
      audio < m.index.size() ? m.index[audio].samplesBefore : m.indexedSamples;
  const int64_t rawTotal = m.indexedSamples - audioStart;
  const int64_t rawEnd = m.playEnd >= 0 ? std::min(m.playEnd, rawTotal) : rawTotal;
  const int64_t raw = target + m.trimStart;
  if (target < 0 || raw >= rawEnd)
    failf("%.*s:: 5th input: the time you request is bigger than the audiofile.", int(owner.size()),
          owner.data());
  // The last audio frame that starts at or before the target, and where the decoder starts.
  std::size_t frame = audio;
  while (frame + 1 < m.index.size() && m.index[frame + 1].samplesBefore - audioStart <= raw)
    ++frame;
  std::size_t start = frame;
  while (start > audio && (frame - start < kPrerollFrames ||
                           m.index[frame].offset - m.index[start].offset < kPrerollBytes))
    --start;
  bool ok;
  if (start == audio) {
    m.in.seek(m.firstFrame);
    m.remaining = -1;
    ok = m.restart() && m.skip(target, frameBytes);
  } else {
    m.in.seek(m.index[start].offset);
    m.remaining = m.playEnd >= 0 ? rawEnd - raw : -1;
    ok = m.restart() && m.skip(raw - (m.index[start].samplesBefore - audioStart), frameBytes);
  }
  // The first piece the block reads is decoded here, as after an open.
  if (ok && m.outPos + frameBytes > m.outBytes) ok = m.refill();
  delivered_ = target;
  if (!ok) close();
}

// --- libsndfile -----------------------------------------------------------------------------

bool SoundFileReader::openSndfile(int fd) {
  if (!sndfileAvailable()) return false;
  const SndfileLibrary& lib = SndfileLibrary::get();
  // libsndfile takes the descriptor's position as the file's start, and closes its copy with
  // the file or when the open fails.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  if (lseek(own, 0, SEEK_SET) != 0) {
    ::close(own);
    return false;
  }
  SF_INFO info{};
  SNDFILE* file = lib.openFd(own, SFM_READ, &info, SF_TRUE);
  if (!file) return false;
  auto state = std::make_unique<Sndfile>();
  state->file = file;
  if (info.channels < 1 || info.samplerate < 1) return false;
  state->channels = info.channels;
  if (info.channels > 1)
    state->interleaved.resize(std::size_t(kPieceFrames) * std::size_t(info.channels));
  // Some of libsndfile's decoders (FLAC) make their buffers at the first read: the opening
  // thread reads a piece and goes back to the start, so that the block's reads make none.
  if (lib.seek && info.seekable) {
    std::vector<float> piece(std::size_t(kPieceFrames) * std::size_t(info.channels));
    lib.readfFloat(file, piece.data(), kPieceFrames);
    if (lib.seek(file, 0, SEEK_SET) != 0) return false;
  }
  frames_ = info.frames;
  sampleRate_ = info.samplerate;
  bits_ = 16;
  channels_ = info.channels == 1 ? 1 : 2;
  fileChannels_ = info.channels;
  sndfile_ = std::move(state);
  format_ = SoundFormat::sndfile;
  return true;
}

int SoundFileReader::readSndfile(float* left, float* right, int frames) {
  Sndfile& s = *sndfile_;
  const SndfileLibrary& lib = SndfileLibrary::get();
  int done = 0;
  while (done < frames) {
    const int want = std::min(frames - done, kPieceFrames);
    int got;
    if (s.channels == 1) {
      // A negative result counts as nothing read. Mono is decoded into the left channel and copied
      // to the right.
      got = int(std::max<sf_count_t>(0, lib.readfFloat(s.file, left + done, want)));
      std::copy_n(left + done, got, right + done);
    } else {
      got = int(std::max<sf_count_t>(0, lib.readfFloat(s.file, s.interleaved.data(), want)));
      const float* f = s.interleaved.data();
      for (int i = 0; i < got; ++i, f += s.channels) {
        left[done + i] = f[0];
        right[done + i] = f[1];
      }
    }
    done += got;
    // Fewer frames than asked for mean the end of the file, so no further call is made.
    if (got < want) {
      endOfFile();
      break;
    }
  }
  return done;
}

// --- Ogg Vorbis -----------------------------------------------------------------------------

bool SoundFileReader::openVorbis(int fd) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  FILE* file = lseek(own, 0, SEEK_SET) == 0 ? fdopen(own, "rb") : nullptr;
  if (!file) {
    ::close(own);
    return false;
  }
  auto state = std::make_unique<Vorbis>();
  if (ov_open_callbacks(file, &state->file, nullptr, 0, OV_CALLBACKS_DEFAULT) != 0) {
    std::fclose(file);  // a failed open leaves the file to its caller
    return false;
  }
  state->open = true;  // from here the file belongs to vorbisfile
  vorbis_info* info = ov_info(&state->file, -1);
  if (!info || info->channels < 1 || info->rate < 1) return false;
  state->realChannels = info->channels;
  channels_ = info->channels <= 2 ? 2 : info->channels;
  fileChannels_ = info->channels;
  bits_ = 16;
  sampleRate_ = int(std::min<long>(info->rate, 0x7FFFFFFF));
  const ogg_int64_t total = ov_pcm_total(&state->file, -1);
  frames_ = total > 0 ? total : 0;
  if (!state->warmUp()) return false;
  state->prime();
  vorbis_ = std::move(state);
  format_ = SoundFormat::vorbis;
  return true;
}

int SoundFileReader::readVorbis(float* left, float* right, int frames) {
  Vorbis& v = *vorbis_;
  int done = 0;
  for (; done < frames; ++done) {
    float l = 0, r = 0, skipped;
    bool ok = v.next(l);
    if (ok) {
      if (v.realChannels == 1)
        r = l;
      else
        ok = v.next(r);
      // Channels beyond the second are read and dropped, because next() delivers them interleaved
      // and the following frame must start at its first channel.
      for (int c = 2; ok && c < v.realChannels; ++c)
        ok = v.next(skipped);
    }
    // A frame cut off partway is discarded: `done` has not counted it, and read() fills its place
    // with silence.
    if (!ok) {
      endOfFile();
      break;
    }
    left[done] = l;
    right[done] = r;
  }
  return done;
}

// --- Seeking and length ---------------------------------------------------------------------

void SoundFileReader::seekSndfile(int64_t frame) {
  const auto seek = SndfileLibrary::get().seek;
  // Without a seek function, or when the seek fails, playback goes on from where it was and
  // delivered_ is left alone.
  const sf_count_t at = seek ? seek(sndfile_->file, frame, SEEK_SET) : -1;
  if (at >= 0) delivered_ = at;
}

// After a successful seek: the decoded buffer is stale, and the position is the file's.
void SoundFileReader::vorbisSought() {
  delivered_ = saturatingInt64(ov_time_tell(&vorbis_->file) * sampleRate_);
  vorbis_->prime();
}

void SoundFileReader::seekFraction(double x, std::string_view owner) {
  switch (format_) {
    case SoundFormat::mpeg: {
      buildMpegIndex();
      // The total is the start of the last frame: three frames of 1152 samples give 2304, not
      // 3456.
      const int64_t total = mpeg_->index.empty() ? 0 : mpeg_->index.back().samplesBefore;
      // A target of 0 is skipped, which leaves the position as it is and does not go back to the
      // start.
      if (double(total) * x != 0 && sampleRate_ > 0)
        seekTime(double(total) * x / sampleRate_, owner);
      break;
    }
    case SoundFormat::sndfile:
      seekSndfile(saturatingInt64(double(frames_) * x));
      break;
    case SoundFormat::vorbis:
      if (ov_pcm_seek(&vorbis_->file, saturatingInt64(double(frames_) * x)) == 0) vorbisSought();
      break;
    // WAV files are not moved by a seek; reading continues where it was.
    case SoundFormat::wav:
    case SoundFormat::none:
      break;
  }
}

void SoundFileReader::seekTime(double t, std::string_view owner) {
  switch (format_) {
    case SoundFormat::mpeg:
      // The time is made an integer before the multiplication, so MPEG targets are whole seconds;
      // the other formats keep the fraction.
      seekMpegToSample(int64_t(sampleRate_) * saturatingInt64(t), owner);
      break;
    case SoundFormat::sndfile:
      seekSndfile(saturatingInt64(double(sampleRate_) * t));
      break;
    case SoundFormat::vorbis:
      if (ov_time_seek(&vorbis_->file, t) == 0) vorbisSought();
      break;
    case SoundFormat::wav:
    case SoundFormat::none:
      break;
  }
}

int64_t SoundFileReader::lengthInFrames() {
  // Counts of the other formats were set at the open. For MPEG the result again excludes the last
  // frame, in step with seekFraction().
  if (format_ != SoundFormat::mpeg) return frames_;
  buildMpegIndex();
  return mpeg_->index.empty() ? 0 : mpeg_->index.back().samplesBefore;
}

// --- The sample generator's reading -----------------------------------------------------------

TableContents readSampleTable(std::string_view name, int64_t size, int64_t skip, int channel,
                              uint64_t replacedBytes) {
  const char* noMemory = "table:: sample: not enough memory for wavetable.";
  SoundFileReader reader;
  reader.open(name, "table");
  const int64_t length = reader.lengthInFrames();
  // -1 asks for the whole file, and larger sizes are cut to it. The size includes the skipped
  // part: a length of 1000 with skip 200 leaves 800 samples.
  if (size == -1 || length < size) size = length;
  const int64_t n = size - skip;
  if (n < 0)
    fail(
        "table:: sample: your read offset is bigger than the given size or bigger than the "
        "filesize.");
  TableContents contents;
  contents.sampleRate = reader.sampleRate();
  // Nothing to read is not an error: the table comes back without data but with the sample rate.
  if (n == 0) return contents;
  if (n > kMaxTableSize) fail(noMemory);
  contents.data = allocateSamples(n, replacedBytes);
  if (!contents.data) fail(noMemory);

  constexpr int kBlock = 2048;
  std::vector<float> left(kBlock), right(kBlock);
  int64_t skipped = 0, taken = 0;
  while (taken < n) {
    const int got = reader.read(left.data(), right.data(), kBlock);
    // The file can end before the announced length, so an empty read must end the loop.
    if (got == 0) break;
    const float* from = channel == 0 ? left.data() : right.data();
    // The skipped part is decoded and thrown away, which works for formats that cannot seek. With
    // skip 3000 the first block of 2048 is dropped whole, the second loses 952 and yields up to
    // 1096 samples.
    int i = int(std::min<int64_t>(skip - skipped, got));
    skipped += i;
    const int64_t copy = std::min<int64_t>(got - i, n - taken);
    std::copy_n(from + i, copy, contents.data.get() + taken);
    taken += copy;
  }
  // The samples actually copied, which may be fewer than the n allocated.
  contents.size = int32_t(taken);
  return contents;
}

}  // namespace vek

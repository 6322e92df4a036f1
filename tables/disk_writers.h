#pragma once
// Objects that write sound files: audioToDisk records its audio inputs, tableToDisk saves a
// table. A recording is written by a writer thread of its own, fed through a wait-free ring
// from the audio thread, so that a slow or full disk never stalls a block; the writer reports
// what goes wrong once through the MessageQueue.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "tables/table_input.h"
#include "tables/table_registry.h"
#include "tables/wav_writer.h"

namespace vek {

// Where a recording's samples end up: the engine's own WAV writer or libsndfile.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  // Writer thread. Interleaved frames; returns how many the file took.
  virtual std::size_t write(const float* interleaved, std::size_t frames) = 0;
  // Writer thread: frames taken so far reach the disk and the header.
  virtual void sync() = 0;
  // Writer thread: completes the header and closes. False when a write failed.
  virtual bool finish() = 0;
  virtual bool limitReached() const = 0;
  // Empty while nothing failed.
  virtual std::string failure() const = 0;
};

// libsndfile, loaded at run time. The file name comes from the environment variable
// VEK_LIBSNDFILE (default "libsndfile.so.1"); an empty value means the library is absent.
bool sndfileAvailable();

// Makes the sink for a recording. Throws Failure with `cannotCreate` when the file cannot be
// made. `majorFormat` 3 is AIFF, anything else WAV; `bits` is 16, 24 or 32 (libsndfile only).
std::unique_ptr<RecordingSink> openRecordingSink(const std::string& path, int channels,
                                                 int sampleRate, bool useSndfile, int saveFormat,
                                                 int bits, const char* cannotCreate);

// Recordings: the ring between the audio thread and a writer thread per file.
class DiskRecorder {
 public:
  // Posts a message; called on the writer thread.
  using Report = std::function<void(const std::string&)>;

  DiskRecorder();
  ~DiskRecorder();
  DiskRecorder(const DiskRecorder&) = delete;
  DiskRecorder& operator=(const DiskRecorder&) = delete;

  // Control or command thread: stops any recording, waits until an earlier file is complete,
  // then records into `sink` through a ring of `seconds` of audio.
  void start(std::unique_ptr<RecordingSink> sink, int channels, int sampleRate, Report report,
             double seconds = 4.0);
  // Control or command thread. Returns at once: the writer writes what is left, completes the
  // file and ends by itself.
  void stop();
  // Waits until every stopped recording is complete on disk.
  void finishAll();
  bool recording() const;

  // Audio thread: appends one block (one array per channel). Never waits; when the ring is
  // full the block is counted as lost.
  void push(float* const* channels, int frames);

 private:
  struct Session;
  std::unique_ptr<Session> active_;
  std::unique_ptr<Session> finishing_;
};

// audioToDisk: records 1 or 2 audio inputs into one of a list of file names.
class AudioToDisk final : public KitObject {
 public:
  static constexpr std::size_t kMaxNames = 128;

  explicit AudioToDisk(const ObjectContext& context);
  ~AudioToDisk() override;

  bool kin(float value, int port) override;
  void process(float** in, float** out) override;  // audio thread
  void setsamplerate(int rate) override { sampleRate_ = rate; }

  bool recording() const { return recorder_.recording(); }
  const std::vector<std::string>& names() const { return names_; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  void startRecording(int fileNumber);

  ObjectHost& host_;
  ObjectId id_;
  DiskRecorder recorder_;
  std::vector<std::string> names_;
  bool onlyDefaultName_ = true;
  int sampleRate_ = 44100;
  int saveFormat_ = 1;
  int bits_ = 16;
};

// tableToDisk: saves a table as a 16-bit mono WAV file.
class TableToDisk final : public KitObject {
 public:
  static constexpr std::size_t kMaxName = 2047;

  TableToDisk();

  bool kin(float value, int port) override;  // control or command thread
  void setsamplerate(int rate) override { engineRate_ = rate; }
  const std::string& fileName() const { return fileName_; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  void save();

  TableInput table_;
  std::string fileName_ = "tablenoname.wav";
  int engineRate_ = 44100;  // written for tables without a rate of their own
};

}  // namespace vek

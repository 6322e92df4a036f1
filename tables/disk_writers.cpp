/*
 * Turns control values and texts into sound files for two objects. The recording one keeps a list
 * of names: a number picks one, opens a sink for it and starts the DiskRecorder, while process()
 * hands every audio block to that recorder, whose writer thread does the disk work. The table one
 * has a single name and no thread of its own: a 1 at its second input copies the table and writes
 * the whole file before kin() returns. Names and formats are read when a file is opened, so
 * changing them leaves a running recording alone.
 */
#include "tables/disk_writers.h"

#include <algorithm>
#include <cstring>

#include "engine/numeric.h"
#include "engine/object_host.h"
#include "engine/object_registry.h"

namespace vek {

// --- audioToDisk ----------------------------------------------------------------------------

namespace {
constexpr std::string_view kRecordedChannels[] = {"left (or mono) signal", "right signal"};
constexpr std::string_view kRecorderIns[] = {
    "file number: n records into the n-th name, 0 stops",
    "save format: 1 or 2 WAV, 3 AIFF (with libsndfile)",
    "bit depth: 16, 24 or 32 (with libsndfile)",
};
// "_DWN" mono, "_UP" stereo.
constexpr Variant kRecorderVariants[] = {
    {{1, 0, 3, 0}, {{{kRecordedChannels, 1}, {}, kRecorderIns}}},
    {{2, 0, 3, 0}, {{kRecordedChannels, {}, kRecorderIns}}},
};
constexpr std::string_view kTableSaverIns[] = {"table", "1 saves the table as a .wav file"};
constexpr Variant kTableSaver{{0, 0, 2, 0}, {{{}, {}, kTableSaverIns}}};
}  // namespace

// The list starts with a default name, so file number 1 works before any text has arrived.
AudioToDisk::AudioToDisk(const ObjectContext& context)
    : KitObject(kRecorderVariants),
      host_(context.host),
      id_(context.id),
      names_{"../noname.wav"} {
  useHelp(
      "audioToDisk: records its audio inputs (mono, or stereo after _UP) into a sound file. "
      "Send file names as text; the 1st input starts recording into name n (1 for the first) "
      "and 0 stops. WAV with 16 bits, or through libsndfile WAV or AIFF with 16, 24 or 32 "
      "bits.");
}

TableToDisk::TableToDisk() : KitObject(kTableSaver) {
  useHelp(
      "tableToDisk: saves the table at its 1st input as a 16-bit mono WAV file when its 2nd "
      "input receives 1. Send the file name as text.");
}

// Destroying recorder_ stops a running recording and joins its writer, so this can block until the
// file is complete.
AudioToDisk::~AudioToDisk() = default;

bool AudioToDisk::kin(float value, int port) {
  switch (port) {
    case 0: {
      int n = saturatingInt(value);
      if (n == 0) {
        recorder_.stop();
        return false;
      }
      startRecording(n);
      return false;
    }
    case 1:
      // Written as a negated range so that NaN, which fails both comparisons, is refused too.
      if (!(value >= 1 && value <= 3)) fail("audioToDisk: this save-format does not exist.");
      saveFormat_ = saturatingInt(value);
      return false;
    case 2: {
      int bits = saturatingInt(value);
      if (bits != 16 && bits != 24 && bits != 32) fail("This bitdepth is not supported.");
      bits_ = bits;
      return false;
    }
    default:
      return false;
  }
}

void AudioToDisk::startRecording(int fileNumber) {
  // Checked before the stop: a number without a name leaves the current recording running. Past
  // this point the old recording ends even if the new file cannot be made.
  if (fileNumber < 1 || std::size_t(fileNumber) > names_.size())
    fail("audioToDisk:: that file number does not have a name.");
  recorder_.stop();
  const bool viaSndfile = sndfileAvailable();
  const char* cannotCreate =
      viaSndfile ? "audioToDisk: 1st controlinput:: can't make your output file."
                 : "audioToDisk: 1st controlinput:: can't make your .wav output file.";
  auto sink = openRecordingSink(names_[std::size_t(fileNumber - 1)], audioInCount, sampleRate_,
                                viaSndfile, saveFormat_, bits_, cannotCreate);
  ObjectHost& engine = host_;
  ObjectId id = id_;
  // The callback runs on the writer thread, so it carries the host and the id rather than this
  // object. The captured reference is bound to the host itself and outlasts this function.
  recorder_.start(std::move(sink), audioInCount, sampleRate_,
                  [&engine, id](const std::string& text) { engine.postMessage(text, id); });
}

void AudioToDisk::process(float** in, float** out) {
  recorder_.push(in, blockSize);
}

bool AudioToDisk::command(std::string_view text, TextOut& reply) {
  if (text.starts_with('_')) {
    // The recorder keeps the channel count it was started with, and push() reads that many input
    // arrays; going from stereo to mono in mid-recording would make it read an array that is not
    // there.
    if (recorder_.recording())
      fail(
          "audioToDisk:: it is not possible to change the number of in- and outputs because "
          "the audio is running.");
    // A text with an underscore that stepVariant() does not take falls through and is stored as a
    // file name.
    if (stepVariant(text)) return false;
  }
  if (text == "reset") {
    names_.clear();
    // The list is now really empty, so the next name is appended as number 1; until then every
    // start fails.
    onlyDefaultName_ = false;
    return false;
  }
  if (onlyDefaultName_) {
    // The first name replaces the default instead of following it: after "a.wav" and "b.wav", 1
    // means a.wav and 2 means b.wav.
    names_.assign(1, std::string(text));
    onlyDefaultName_ = false;
    return false;
  }
  if (names_.size() >= kMaxNames) fail("audioToDisk: can't handle more than 128 files.");
  names_.emplace_back(text);
  return false;
}

// --- tableToDisk ----------------------------------------------------------------------------

namespace {

// Samples copied per hold of the table's lock, so that an oscillator reading the table on the
// audio thread never waits for more than a short copy (and never for the disk).
constexpr int32_t kCopyPiece = 16384;
constexpr int kCopyAttempts = 4;

// A consistent copy of a table's samples and rate, taken in short locked pieces; starts over
// when the table changes meanwhile.
bool snapshot(const Table& table, std::vector<float>& samples, int32_t& sampleRate) {
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    uint32_t stamp;
    int32_t size;
    {
      TableGuard guard(table);
      stamp = guard->changeStamp;
      size = guard.size();
      sampleRate = guard->sampleRate;
    }
    // Resized between the locked stretches, so no reader of the table waits for the allocation.
    samples.resize(std::size_t(size));
    bool changed = false;
    for (int32_t at = 0; at < size && !changed; at += kCopyPiece) {
      TableGuard guard(table);
      // Tested again in each hold, before touching the data, because the table may have changed or
      // shrunk since the last piece. A table of 40000 samples is copied as 16384, 16384 and 7232;
      // an empty one skips the loop and succeeds.
      changed = guard->changeStamp != stamp || guard.size() != size;
      if (!changed)
        std::copy_n(guard.data() + at, std::min(kCopyPiece, size - at), samples.data() + at);
    }
    if (!changed) return true;
  }
  return false;
}

}  // namespace

bool TableToDisk::kin(float value, int port) {
  if (port == 0) {
    // Its warning names koscil, as the editor's users know it.
    acceptTable(table_, value, {.name = "tableToDisk", .input = 1, .warningName = "koscil"});
  } else if (port == 1) {
    if (!table_) fail("tableToDisk:: 2nd input: no table given.");
    if (value != 1.0f)
      fail("tableToDisk:: 2nd input: only '1' (save as .wav) is supported currently.");
    save();
  }
  return false;
}

void TableToDisk::save() {
  std::vector<float> samples;
  int32_t rate = 0;
  // The copy comes before the file is opened, so a table that never holds still leaves an existing
  // file untouched.
  if (!snapshot(*table_.get(), samples, rate))
    fail("tableToDisk:: the table kept changing while it was being saved; try again.");
  // A generated table has no rate; a WAV with rate 0 is refused by other programs.
  if (rate <= 0) rate = engineRate_;
  WavWriter writer;
  if (!writer.open(fileName_, 1, rate, SampleFormat::Pcm16))
    fail("tableToDisk: 2st controlinput:: could not create a new file.");
  writer.write(samples.data(), samples.size());
  if (!writer.finish())
    failf("tableToDisk:: writing %.200s failed: %s", fileName_.c_str(),
          std::strerror(writer.error()));
}

bool TableToDisk::command(std::string_view text, TextOut&) {
  // Swallowed here, as they would otherwise become the file name.
  if (text == "_UP" || text == "_DWN") return false;
  fileName_.assign(text.substr(0, kMaxName));
  return false;
}

namespace {
constexpr ObjectRow kRows[] = {
    {"audioToDisk", make<AudioToDisk>, kOrdinaryNode, kOffAudioInputsRole},
    {"tableToDisk", make<TableToDisk>, kOrdinaryNode, kOffAudioInputsRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kFileWriterObjects{kRows, __FILE__};

}  // namespace vek

/*
 * Turns the events of a MIDI file into timed messages, and arriving messages into a file. For
 * playback, kin() opens a file and then picks a track, which puts the first message in pending_
 * and its time in due_; a kout() that finds it due hands it out and loads the next. For recording,
 * kin() creates a writer that needs begin() first, then messages, then one finish(), which fills
 * in the sizes and closes the file. Both objects take file names from a numbered list and time
 * from a 32-bit millisecond clock.
 */
#include "midi/midi_file_objects.h"

#include <algorithm>
#include <cstring>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "midi/midi_ports.h"
#include "engine/object_host.h"
#include "tables/sound_file_reader.h"

namespace vek {

namespace {

constexpr std::string_view kFromDiskIns[] = {"file number (from 1; 0 closes)", "track number"};
constexpr std::string_view kFromDiskOuts[] = {"MIDI message"};
constexpr Variant kFromDisk{{0, 0, 2, 1}, {{{}, {}, kFromDiskIns, kFromDiskOuts}}};
constexpr std::string_view kToDiskIns[] = {"file number (from 1) starts, 0 stops", "MIDI message"};
constexpr Variant kToDisk{{0, 0, 2, 0}, {{{}, {}, kToDiskIns, {}}}};

// The largest delta four 7-bit groups can carry.
constexpr uint64_t kMaxDelta = 0x0FFFFFFF;

}  // namespace

// --- names -----------------------------------------------------------------------------------

void MidiFileNames::command(std::string_view text, const char* full) {
  if (text == "reset") {
    names_.clear();
    defaultName_ = false;
    return;
  }
  if (text.substr(0, 1) == "_") return;
  // The first name given takes the default's place: after setDefault("../noname.mid"), the text
  // "a.mid" becomes number 1, not 2. "reset" drops the default as well, so no number has a name
  // until one is given.
  if (defaultName_) {
    names_.clear();
    defaultName_ = false;
  }
  if (names_.size() >= kMaxNames) fail(full);
  names_.emplace_back(text);
}

// The pointer leads into the vector, so it holds only until command() or setDefault() changes the
// list.
const std::string* MidiFileNames::name(int n) const {
  return n >= 1 && std::size_t(n) <= names_.size() ? &names_[std::size_t(n - 1)] : nullptr;
}

void MidiFileNames::setDefault(std::string name) {
  names_.assign(1, std::move(name));
  defaultName_ = true;
}

// --- midiFromDisk ----------------------------------------------------------------------------

MidiFromDisk::MidiFromDisk(const ObjectContext& context) : MidiFromDisk(context.host.clock()) {}

MidiFromDisk::MidiFromDisk(EngineClock& clock) : KitObject(kFromDisk), clock_(clock) {
  useHelp(
      "midiFromDisk: plays a track of a MIDI file in real time. Give file names as text "
      "(\"reset\" forgets them); input 1: file number (from 1; 0 closes), input 2: track "
      "number (starts the track from its beginning). Output: MIDI messages.");
}

MidiFromDisk::~MidiFromDisk() {
  closeFile();
}

// Setting finished_ here keeps kout() silent after the next file is opened, until startTrack()
// runs.
void MidiFromDisk::closeFile() {
  if (file_) CloseSMF(file_);
  file_ = nullptr;
  finished_ = true;
}

bool MidiFromDisk::command(std::string_view text, TextOut&) {
  names_.command(text, "midiFromDisk: can't handle more than 128 files.");
  return false;
}

bool MidiFromDisk::kin(float value, int port) {
  if (port == 0) {
    int n = saturatingInt(value);
    if (n < 0 || std::size_t(n) > names_.count())
      fail("midiFromDisk: this filename number does not exist.");
    // The close comes after the range check, so a number without a name leaves the current track
    // playing. A file that then fails to open leaves none open.
    closeFile();
    if (n == 0) return false;
    // An address ("http://", "https://") is fetched by the download cache; until it is there,
    // the cache's own text says how the download goes.
    const std::string& name = *names_.name(n);
    const std::string path = soundFileResolver().resolve(name, "midiFromDisk");
    int32_t format = 0;
    file_ = OpenSMF(path.c_str(), &format, 'r', &tracks_);
    if (!file_)
      failf("midiFromDisk:: sorry, the file '%s' does not exist or is not a MIDI file.",
            name.c_str());
    division_ = GetSMFResolution(file_);
  } else if (port == 1) {
    if (!file_)
      fail(
          "midiFromDisk:: sorry, you must first enter a midifile name (doubleclick on the "
          "object) and open the file (a number in the first input).");
    int t = saturatingInt(value);
    // Tracks count from 0, unlike file numbers: with three tracks, 0 to 2 are taken.
    if (t < 0 || t >= tracks_) fail("midiFromDisk:: this tracknumber does not exist.");
    startTrack(t);
  }
  return false;
}

// Metrical divisions count ticks per quarter note at the tempo; SMPTE divisions (negative: frames
// per second in the high byte, ticks per frame in the low byte) fix the tick length and tempo
// events do not change it. A division of 0 is read as 480.
float MidiFromDisk::tickLength(uint32_t tempo) const {
  if (division_ < 0) {
    // A division of 0xE728 is -6360: the shift gives -25, so 25 frames per second, and the low
    // byte is 40 ticks per frame, which makes 1000 / (25 * 40) = 1 ms a tick. The max() calls keep
    // a zero byte from dividing by zero.
    int fps = -(division_ >> 8), perFrame = division_ & 0xFF;
    if (fps == 29) return 1000.0f / (29.97f * float(std::max(perFrame, 1)));
    return 1000.0f / float(std::max(fps, 1) * std::max(perFrame, 1));
  }
  int32_t division = division_ == 0 ? 480 : division_;
  // Tempo is in microseconds per quarter note: 480000 gives 125 beats per minute, and at division
  // 480 a tick of 60000 / (125 * 480) = 1 ms.
  int32_t beats = int32_t(60000000u / tempo);
  return 60000.0f / float(beats * division);
}

void MidiFromDisk::startTrack(int track) {
  track_ = track;
  RewindSMF(file_);
  batchCount_ = ReadSMF(file_, track_, batch_.data(), kBatch);
  batchNext_ = 0;
  // This must be cleared before loadNext(), which sets it at the track's end but never resets it.
  finished_ = batchCount_ <= 0;
  if (finished_) return;
  msPerTick_ = tickLength(500000);  // 120 beats per minute until the track says otherwise
  due_ = clock_.nowMs();
  loadNext();
}

// Steps to the next message to send, refilling the batch when it is used up. Tempo changes and
// system exclusive are consumed inside the loop, so on return either pending_ and due_ describe a
// message or finished_ is true.
void MidiFromDisk::loadNext() {
  for (;;) {
    if (batchNext_ >= batchCount_) {
      batchCount_ = ReadSMF(file_, track_, batch_.data(), kBatch);
      batchNext_ = 0;
      if (batchCount_ <= 0) {
        finished_ = true;
        return;
      }
    }
    const SmfEvent& e = batch_[std::size_t(batchNext_++)];
    if (e.status == 0) {
      // An event with status 0 is a tempo, high byte first: 0x07, 0x53, 0x00 make 480000. It
      // applies to the deltas that follow it.
      uint32_t tempo = uint32_t(e.data1) << 16 | uint32_t(e.data2) << 8 | e.data3;
      if (tempo > 0 && division_ >= 0) msPerTick_ = tickLength(tempo);  // 0: keep the last
      continue;
    }
    float ms = float(e.delta) * msPerTick_;
    // Time builds on the previous due time, not on the clock, so a late poll does not push back
    // the rest of the track. With 1 ms ticks, a delta of 480 moves due_ from 1000 to 1480.
    due_ += uint32_t(uint64_t(std::clamp<int64_t>(saturatingInt64(ms), 0, 0xFFFFFFFF)));
    pending_ = packMidi(e.status, e.data1, e.data2);
    if (e.status != 0xF0) return;  // system exclusive is never sent; its time still counts
  }
}

bool MidiFromDisk::kout(float* value, int port) {
  if (port != 0 || !file_ || finished_) return false;
  // The signed difference survives the clock's wrap: with due_ at 0xFFFFFFF0 and the clock at 0x10
  // it is 32, so the message is due. A plain comparison would hold it back.
  if (int32_t(clock_.nowMs() - due_) < 0) return false;
  *value = bitsToFloat(pending_);
  // This overwrites pending_, so the value has to be taken first. When several messages are
  // overdue, each call gives one.
  loadNext();
  return true;
}

// --- MidiFileWriter --------------------------------------------------------------------------

std::unique_ptr<MidiFileWriter> MidiFileWriter::create(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) return nullptr;
  return std::unique_ptr<MidiFileWriter>(new MidiFileWriter(file));
}

MidiFileWriter::~MidiFileWriter() {
  if (file_) std::fclose(file_);
}

// The seek is needed because windows are not written in file order: finish() goes back to the
// header.
void MidiFileWriter::flushWindow() {
  if (windowFill_ == 0) return;
  // Write failures (a full disk) do not stop a recording: what fits is kept.
  if (fseeko(file_, off_t(windowOffset_), SEEK_SET) == 0)
    (void)std::fwrite(window_.data(), 1, windowFill_, file_);
  windowFill_ = 0;
}

// Writes at position_ through the window. Bytes that start inside or right at the end of the
// filled part, and fit, only go to memory; otherwise the window is flushed and restarts at
// position_. A single call must not exceed the window's 1024 bytes.
void MidiFileWriter::put(const uint8_t* bytes, std::size_t count) {
  uint64_t end = windowOffset_ + windowFill_;
  bool extends = position_ >= windowOffset_ && position_ <= end &&
                 position_ + count <= windowOffset_ + window_.size();
  if (!extends) {
    flushWindow();
    windowOffset_ = position_;
  }
  std::memcpy(window_.data() + (position_ - windowOffset_), bytes, count);
  // The maximum keeps a patch in the middle of the window from cutting off what lies after it.
  windowFill_ = std::max<std::size_t>(windowFill_, std::size_t(position_ + count - windowOffset_));
  position_ += count;
  length_ = std::max(length_, position_);
}

// Overwrites earlier bytes, then returns to the end of the file so that later writes append.
void MidiFileWriter::putAt(uint64_t position, const uint8_t* bytes, std::size_t count) {
  position_ = position;
  put(bytes, count);
  position_ = length_;
}

void MidiFileWriter::delta(uint64_t ms) {
  // Pauses beyond four 7-bit groups are bridged by empty text events, so the time stays right.
  static constexpr uint8_t kFiller[] = {0xFF, 0x01, 0x00};
  while (ms > kMaxDelta) {
    delta(kMaxDelta);
    put(kFiller, sizeof kFiller);
    running_ = -1;  // a meta event ends running status
    ms -= kMaxDelta;
  }
  uint8_t groups[4];
  int n = 0;
  auto value = uint32_t(ms);
  // The groups are produced lowest first and reversed afterwards; all but the last carry the top
  // bit. 200 gives 0x48, then 0x81, and is written as 0x81 0x48. The loop above limits the value
  // to 28 bits, so four groups suffice.
  groups[n++] = value & 0x7F;
  while ((value >>= 7) != 0)
    groups[n++] = uint8_t(0x80 | (value & 0x7F));
  std::reverse(groups, groups + n);
  put(groups, std::size_t(n));
}

// The track count and track length are written as zeros and filled in by finish().
void MidiFileWriter::begin() {
  static constexpr uint8_t kHead[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 0, kDivision >> 8,
                                      kDivision & 0xFF, 'M', 'T', 'r', 'k', 0, 0, 0, 0,
                                      // delta 0, tempo 480000 us: a tick is a millisecond
                                      0, 0xFF, 0x51, 3, 0x07, 0x53, 0x00};
  chunkStart_ = 14;
  put(kHead, sizeof kHead);
}

bool MidiFileWriter::message(uint32_t packed, uint64_t deltaMs) {
  uint8_t status = uint8_t(packed);
  int length = midiMessageLength(status);
  // The status is checked before anything is written, so a refused message leaves no stray delta
  // in the track.
  if (length == 0) return false;
  delta(deltaMs);
  // Running status is used for note off and note on only: a second 0x90 in a row writes just its
  // delta and data. The delta has to go first, because a bridged pause resets running_.
  if (!(status == running_ && status <= 0x9F)) put(&status, 1);
  running_ = status;
  const uint8_t data[2] = {uint8_t(packed >> 8), uint8_t(packed >> 16)};
  put(data, std::size_t(length - 1));
  return true;
}

void MidiFileWriter::finish(uint64_t deltaMs) {
  if (!ended_) {
    delta(deltaMs);
    static constexpr uint8_t kEnd[] = {0xFF, 0x2F, 0x00};
    put(kEnd, sizeof kEnd);
    ended_ = true;
  }
  // The length leaves out the chunk's own 8-byte head. An empty recording ends at byte 33, so it
  // is 33 - 14 - 8 = 11: seven bytes of tempo event and four of end of track.
  uint64_t trackLength = length_ - chunkStart_ - 8;
  const uint8_t lengthBytes[4] = {uint8_t(trackLength >> 24), uint8_t(trackLength >> 16),
                                  uint8_t(trackLength >> 8), uint8_t(trackLength)};
  putAt(chunkStart_ + 4, lengthBytes, 4);
  static constexpr uint8_t kOneTrack[] = {0, 1};
  putAt(10, kOneTrack, 2);
  flushWindow();
  std::fclose(file_);
  // The null keeps the destructor from closing the file twice; the writer cannot be used after
  // this.
  file_ = nullptr;
}

// --- midiToDisk ------------------------------------------------------------------------------

MidiToDisk::MidiToDisk(const ObjectContext& context) : MidiToDisk(context.host.clock()) {}

MidiToDisk::MidiToDisk(EngineClock& clock) : KitObject(kToDisk), clock_(clock) {
  names_.setDefault("../noname.mid");
  useHelp(
      "midiToDisk: records MIDI messages into a MIDI file (format 0, millisecond ticks). Give "
      "file names as text (\"reset\" forgets them); input 1: file number (from 1) starts, 0 "
      "stops; input 2: MIDI messages.");
}

MidiToDisk::~MidiToDisk() {
  // An object deleted while recording still gets its end of track and lengths written.
  stop();
}

bool MidiToDisk::command(std::string_view text, TextOut&) {
  names_.command(text, "midiToDisk: can't handle more than 128 files.");
  return false;
}

void MidiToDisk::stop() {
  if (!writer_) return;
  writer_->finish(pendingMs_);
  writer_.reset();
}

bool MidiToDisk::kin(float value, int port) {
  if (port == 0) {
    // Any value at the first input allows one more warning. warned_ starts out true, so messages
    // before the first such value are dropped silently.
    warned_ = false;
    if (value == 0.0f) {
      stop();
      return false;
    }
    const std::string* name = names_.name(saturatingInt(value));
    if (!name) fail("midiToDisk:: that file number does not have a name.");
    // While a recording runs, another file number is ignored; a 0 has to stop it first.
    if (writer_) return false;
    writer_ = MidiFileWriter::create(*name);
    if (!writer_) fail("midiToDisk:: 1st input: error creating the midi file.");
    writer_->begin();
    pendingMs_ = 0;
    previousMs_ = clock_.nowMs();
  } else if (port == 1) {
    if (!writer_) {
      if (warned_) return false;
      warned_ = true;
      fail(
          "midiMessage:: 1st input: one time warning: writing is not started (use the 1st input "
          "to do so).");
    }
    uint32_t now = clock_.nowMs();
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    pendingMs_ += uint32_t(now - previousMs_);
    previousMs_ = now;
    uint32_t m = floatToBits(value);
    // 0xFF would begin a meta event inside the track: such messages are not written.
    if (uint8_t(m) == 0xFF) return false;
    if (!writer_->message(m, pendingMs_)) fail("Error: this isn't a valid midiMessage.");
    // Cleared only after a message is written, so the time of refused ones is carried into the
    // next delta and the recording keeps its timing.
    pendingMs_ = 0;
  }
  return false;
}

// clang-format off
constexpr ObjectRow kRows[] = {
    {"midiFromDisk", make<MidiFromDisk>, kOrdinaryNode, kPolledRole | kOffAudioInputsRole},
    {"midiToDisk", make<MidiToDisk>, kOrdinaryNode, kOffAudioInputsRole},
};
// clang-format on
extern constinit const ObjectFamily kMidiFileObjects{kRows, __FILE__};

}  // namespace vek

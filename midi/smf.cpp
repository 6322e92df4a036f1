// Standard MIDI File reading and writing for the C interface of smf.h.
//
// Reading: every track has its own cursor and 8192-byte buffer over the file, so tracks can be
// read alternately. A track ends at its end-of-track event, at the end of its chunk's length or
// at the end of the file, whichever comes first; an event cut off by that end is not returned.
// Writing: tracks are written one chunk after another; a chunk's length and the header are
// patched in when the chunk ends and at CloseSMF.
#include "midi/smf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "midi/smf_encoding.h"
#include "platform/regular_file.h"

namespace {

using vek::smf::dataByteCount;
using vek::smf::encodeQuantity;
using vek::smf::kMaxQuantity;

constexpr int kMetaTypes = 128;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTempo = 0x51;
constexpr std::size_t kTrackBufferSize = 8192;
constexpr uint64_t kSearchExhausted = UINT64_MAX;

uint32_t saturatingAdd(uint32_t a, uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t bigEndian16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// Reads exactly n bytes at the offset; false on a short read or an error.
bool readAt(int fd, uint64_t offset, uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = pread(fd, out, n, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += uint64_t(got);
    n -= std::size_t(got);
  }
  return true;
}

// Where the next search for one meta type begins, and the ticks up to the last one found. The
// running status travels with the position, so searches for different types, each resuming at
// its own place, skip running-status messages by the right byte count.
struct MetaSearch {
  uint64_t resume;
  uint32_t time;
  uint8_t runningStatus;
};

struct TrackState {
  uint64_t dataStart = 0;
  uint32_t chunkLength = 0;
  uint64_t end = 0;  // first byte past the track: chunk end or file end
  uint64_t position = 0;
  uint8_t runningStatus = 0;
  bool inSysex = false;
  uint32_t sysexLeft = 0;
  bool ended = false;
  uint32_t pendingDelta = 0;  // deltas of skipped events, added to the next returned one
  // Allocated when the track is first read or searched: a header may count 65535 tracks.
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t bufferStart = 0;
  std::size_t bufferLength = 0;
  std::vector<MetaSearch> meta;
};

// A cursor over one track's bytes through its buffer; it never reads past the track's end.
class TrackCursor {
 public:
  TrackCursor(int fd, TrackState& track, uint64_t position)
      : fd_(fd), track_(track), position_(position) {}

  uint64_t position() const { return position_; }
  uint64_t remaining() const { return position_ < track_.end ? track_.end - position_ : 0; }

  bool next(uint8_t& byte) {
    if (position_ >= track_.end) return false;
    if (!(position_ >= track_.bufferStart &&
          position_ < track_.bufferStart + track_.bufferLength) &&
        !refill())
      return false;
    byte = track_.buffer[position_ - track_.bufferStart];
    ++position_;
    return true;
  }

  // At most four bytes, as a four-group quantity holds.
  bool quantity(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t byte;
      if (!next(byte)) return false;
      value = value << 7 | (byte & 0x7F);
      if (!(byte & 0x80)) break;
    }
    return true;
  }

  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    position_ += n;
    return true;
  }

 private:
  bool refill() {
    if (!track_.buffer) track_.buffer.reset(new uint8_t[kTrackBufferSize]);
    uint64_t wanted = track_.end - position_;
    std::size_t n = wanted < kTrackBufferSize ? std::size_t(wanted) : kTrackBufferSize;
    track_.bufferLength = 0;
    if (!readAt(fd_, position_, track_.buffer.get(), n)) return false;  // the file shrank
    track_.bufferStart = position_;
    track_.bufferLength = n;
    return true;
  }

  int fd_;
  TrackState& track_;
  uint64_t position_;
};

class SmfReader {
 public:
  static std::unique_ptr<SmfReader> open(const char* name) {
    // Only a regular file: a named pipe would block the opening thread.
    int fd = vek::openRegularFile(name);
    if (fd < 0) return nullptr;
    std::unique_ptr<SmfReader> reader(new SmfReader(fd));
    return reader->readHeader() ? std::move(reader) : nullptr;
  }

  ~SmfReader() { ::close(fd_); }

  uint16_t format() const { return format_; }
  uint16_t trackCount() const { return uint16_t(tracks_.size()); }
  int16_t division() const { return int16_t(division_); }

  void rewind() {
    uint64_t from = 0;
    bool chunksLeft = true;
    for (TrackState& track : tracks_) {
      uint64_t dataStart = fileSize_;
      uint32_t length = 0;
      chunksLeft = chunksLeft && findChunk("MTrk", from, dataStart, length);
      if (chunksLeft) from = dataStart;
      // A track whose chunk is missing reads as ended.
      uint64_t end = chunksLeft ? dataStart + length : dataStart;
      track.dataStart = dataStart;
      track.chunkLength = length;
      track.end = end < fileSize_ ? end : fileSize_;
      track.position = dataStart;
      track.runningStatus = 0;
      track.inSysex = false;
      track.sysexLeft = 0;
      track.ended = false;
      track.pendingDelta = 0;
      track.meta.clear();
    }
  }

  int32_t read(int32_t trackIndex, SmfEvent* events, int32_t count) {
    if (!validTrack(trackIndex) || events == nullptr) return 0;
    TrackState& track = tracks_[std::size_t(trackIndex)];
    int32_t stored = 0;
    while (stored < count && !track.ended) {
      TrackCursor cursor(fd_, track, track.position);
      Outcome outcome = readEvent(cursor, track, events[stored]);
      track.position = cursor.position();
      if (outcome == Outcome::kStored) ++stored;
      if (outcome == Outcome::kEnded) track.ended = true;
    }
    return stored;
  }

  int32_t findMeta(int32_t trackIndex, int32_t type, uint8_t** data, uint32_t* length) {
    if (!validTrack(trackIndex) || type < 0 || type >= kMetaTypes || !data || !length) return -1;
    TrackState& track = tracks_[std::size_t(trackIndex)];
    if (track.meta.empty()) track.meta.assign(kMetaTypes, MetaSearch{track.dataStart, 0, 0});
    MetaSearch& search = track.meta[std::size_t(type)];
    if (search.resume == kSearchExhausted) return -1;
    TrackCursor cursor(fd_, track, search.resume);
    uint32_t ticks = 0;
    uint32_t found = 0;
    if (!seekMeta(cursor, uint8_t(type), search.runningStatus, ticks, found) ||
        found > cursor.remaining()) {
      search.resume = kSearchExhausted;
      return -1;
    }
    metaBuffer_.resize(found);
    for (uint32_t i = 0; i < found; ++i)
      cursor.next(metaBuffer_[i]);
    search.resume = cursor.position();
    search.time = saturatingAdd(search.time, ticks);
    *data = found ? metaBuffer_.data() : nullptr;
    *length = found;
    // The result is a tick count or -1: a sum beyond the signed range stays at its maximum.
    return search.time > INT32_MAX ? INT32_MAX : int32_t(search.time);
  }

 private:
  enum class Outcome { kStored, kSkipped, kEnded };

  explicit SmfReader(int fd) : fd_(fd) {}

  bool validTrack(int32_t track) const { return track >= 0 && std::size_t(track) < tracks_.size(); }

  bool readHeader() {
    struct stat info;
    if (fstat(fd_, &info) != 0) return false;
    fileSize_ = uint64_t(info.st_size);
    uint8_t header[14];
    if (fileSize_ < sizeof header || !readAt(fd_, 0, header, sizeof header)) return false;
    if (std::memcmp(header, "MThd", 4) != 0) return false;
    uint32_t length = bigEndian32(header + 4);
    if (length < 6 || length > fileSize_ - 8) return false;
    format_ = bigEndian16(header + 8);
    if (format_ == 2) format_ = 1;
    tracks_.resize(bigEndian16(header + 10));
    division_ = bigEndian16(header + 12);
    metaBuffer_.resize(1);
    rewind();
    return true;
  }

  // The first occurrence of the identifier at or after the offset, found byte by byte, and the
  // length behind it. False when the file ends first.
  bool findChunk(const char* id, uint64_t from, uint64_t& dataStart, uint32_t& length) const {
    uint8_t window[4096];
    uint64_t base = from;
    while (base + 8 <= fileSize_) {
      uint64_t left = fileSize_ - base;
      std::size_t n = left < sizeof window ? std::size_t(left) : sizeof window;
      if (!readAt(fd_, base, window, n)) return false;
      for (std::size_t i = 0; i + 4 <= n; ++i) {
        if (std::memcmp(window + i, id, 4) != 0) continue;
        uint8_t lengthBytes[4];
        if (base + i + 8 > fileSize_ || !readAt(fd_, base + i + 4, lengthBytes, 4)) return false;
        dataStart = base + i + 8;
        length = bigEndian32(lengthBytes);
        return true;
      }
      base += n - 3;  // an identifier may straddle two windows
    }
    return false;
  }

  // One event of the track into out. A track that runs out in the middle of an event ends
  // there: zeros past the end would otherwise read as events for ever.
  Outcome readEvent(TrackCursor& cursor, TrackState& track, SmfEvent& out) {
    uint32_t delta = 0;
    if (track.sysexLeft == 0) {
      if (!cursor.quantity(delta)) return Outcome::kEnded;
      delta = saturatingAdd(track.pendingDelta, delta);
      track.pendingDelta = 0;
    }
    uint8_t byte;
    if (!cursor.next(byte)) return Outcome::kEnded;
    // A message whose packets are all read and that no 0xF7 packet continues was left
    // unfinished: what follows is no longer part of it.
    if (track.inSysex && track.sysexLeft == 0 && byte != 0xF7) track.inSysex = false;

    if (byte == 0xF0) {
      if (!cursor.quantity(track.sysexLeft)) return Outcome::kEnded;
      track.inSysex = true;
      out = SmfEvent{delta, 0xF0, 0xF0, 0, 0};
      return Outcome::kStored;
    }
    if (byte == 0xF7) {
      if (track.inSysex && track.sysexLeft > 0) {
        track.inSysex = false;
        track.sysexLeft = 0;
        out = SmfEvent{0, 0xF0, 0xF7, 0, 0};
        return Outcome::kStored;
      }
      // A packet that continues a message or carries bytes of its own.
      uint32_t count;
      if (!cursor.quantity(count)) return Outcome::kEnded;
      if (count == 0) {
        track.pendingDelta = delta;
        return Outcome::kSkipped;
      }
      uint8_t first;
      if (!cursor.next(first)) return Outcome::kEnded;
      track.inSysex = first != 0xF7;
      track.sysexLeft = track.inSysex ? count - 1 : 0;
      out = SmfEvent{delta, 0xF0, first, 0, 0};
      return Outcome::kStored;
    }
    if (byte >= 0x80 && byte < 0xFF) {
      // Real-time messages leave the running status to the message they interrupt, as the
      // writer does.
      if (byte < 0xF8) track.runningStatus = byte;
      int n = dataByteCount(byte);
      uint8_t data[2] = {0, 0};
      for (int i = 0; i < n; ++i)
        if (!cursor.next(data[i])) return Outcome::kEnded;
      out = SmfEvent{delta, byte, data[0], data[1], 0};
      return Outcome::kStored;
    }
    if (byte < 0x80) {
      if (track.inSysex) {
        --track.sysexLeft;
        out = SmfEvent{0, 0xF0, byte, 0, 0};
        return Outcome::kStored;
      }
      // A data byte before any status byte belongs to no message; returned, it would read as
      // a tempo record.
      if (track.runningStatus == 0) {
        track.pendingDelta = delta;
        return Outcome::kSkipped;
      }
      uint8_t second = 0;
      if (dataByteCount(track.runningStatus) != 1 && !cursor.next(second)) return Outcome::kEnded;
      out = SmfEvent{delta, track.runningStatus, byte, second, 0};
      return Outcome::kStored;
    }
    // 0xFF: a meta event.
    uint8_t type;
    uint32_t length;
    if (!cursor.next(type) || !cursor.quantity(length)) return Outcome::kEnded;
    if (type == kMetaEndOfTrack) return Outcome::kEnded;
    // A tempo event shorter than its three bytes carries no tempo and is skipped as any other.
    if (type == kMetaTempo && length >= 3) {
      uint8_t tempo[3];
      for (uint8_t& b : tempo)
        if (!cursor.next(b)) return Outcome::kEnded;
      if (!cursor.skip(length - 3)) return Outcome::kEnded;
      out = SmfEvent{delta, 0, tempo[0], tempo[1], tempo[2]};
      return Outcome::kStored;
    }
    if (!cursor.skip(length)) return Outcome::kEnded;
    track.pendingDelta = delta;
    return Outcome::kSkipped;
  }

  // Walks events from the cursor to the next meta event of the type, summing their deltas;
  // leaves the cursor on its data and its length in found. False at the end of the track.
  static bool seekMeta(TrackCursor& cursor, uint8_t type, uint8_t& runningStatus, uint32_t& ticks,
                       uint32_t& found) {
    for (;;) {
      uint32_t delta;
      uint8_t byte;
      if (!cursor.quantity(delta) || !cursor.next(byte)) return false;
      ticks = saturatingAdd(ticks, delta);
      if (byte == 0xF0 || byte == 0xF7) {
        uint32_t length;
        if (!cursor.quantity(length) || !cursor.skip(length)) return false;
      } else if (byte == 0xFF) {
        uint8_t metaType;
        uint32_t length;
        if (!cursor.next(metaType) || !cursor.quantity(length)) return false;
        if (metaType == kMetaEndOfTrack) return false;
        if (metaType == type) {
          found = length;
          return true;
        }
        if (!cursor.skip(length)) return false;
      } else if (byte >= 0x80) {
        if (byte < 0xF8) runningStatus = byte;
        if (!cursor.skip(uint64_t(dataByteCount(byte)))) return false;
      } else if (runningStatus != 0) {
        if (dataByteCount(runningStatus) != 1 && !cursor.skip(1)) return false;
      }
    }
  }

  int fd_;
  uint64_t fileSize_ = 0;
  uint16_t format_ = 0;
  uint16_t division_ = 0;
  std::vector<TrackState> tracks_;
  std::vector<uint8_t> metaBuffer_;
};

class SmfWriter {
 public:
  static std::unique_ptr<SmfWriter> create(const char* name, uint16_t format) {
    FILE* file = std::fopen(name, "wbe");
    if (file == nullptr) return nullptr;
    std::unique_ptr<SmfWriter> writer(new SmfWriter(file, format));
    writer->writeHeader();
    return writer;
  }

  ~SmfWriter() { std::fclose(file_); }

  void setDivision(uint16_t division) { division_ = division; }

  void close() {
    if (currentTrack_ != kNoTrack) finishChunk();
    std::fseek(file_, 0, SEEK_SET);
    writeHeader();
  }

  int32_t write(int32_t track, const SmfEvent* events, int32_t count) {
    if (!selectTrack(track)) return 0;
    for (int32_t i = 0; i < count; ++i)
      writeEvent(events[i]);
    return count;
  }

  int32_t writeMeta(int32_t track, int32_t type, const char* data, uint32_t delta) {
    uint8_t metaType = type >= 0 && type < 0x80 ? uint8_t(type) : 0x80;
    std::size_t length = metaLength(metaType, data);
    if (length > 0 && data == nullptr) return -1;
    if (length > kMaxQuantity || !selectTrack(track)) return -1;
    writeQuantity(delta);
    put({0xFF, uint8_t(type)});
    writeQuantity(uint32_t(length));
    return length == 0 || std::fwrite(data, 1, length, file_) == length ? 0 : -1;
  }

 private:
  static constexpr int32_t kNoTrack = -1;
  static constexpr uint32_t kMaxTracks = 0xFFFF;  // what the header's track count holds

  SmfWriter(FILE* file, uint16_t format) : file_(file), format_(format) {}

  static std::size_t metaLength(uint8_t type, const char* data) {
    switch (type) {
      case 0x00:
      case 0x59:
        return 2;
      case 0x20:
        return 1;
      case 0x51:
        return 3;
      case 0x54:
        return 5;
      case 0x58:
        return 4;
      default:
        if ((type >= 0x01 && type <= 0x07) || type == 0x7F) return data ? std::strlen(data) : 0;
        return 0;
    }
  }

  void put(std::initializer_list<uint8_t> bytes) {
    std::fwrite(bytes.begin(), 1, bytes.size(), file_);
  }

  void writeQuantity(uint32_t value) {
    vek::smf::EncodedQuantity q = encodeQuantity(value);
    std::fwrite(q.bytes, 1, std::size_t(q.size), file_);
  }

  void writeBigEndian32(uint32_t v) {
    put({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  void writeBigEndian16(uint16_t v) { put({uint8_t(v >> 8), uint8_t(v)}); }

  void writeHeader() {
    put({'M', 'T', 'h', 'd'});
    writeBigEndian32(6);
    writeBigEndian16(format_);
    writeBigEndian16(uint16_t(trackCount_));
    writeBigEndian16(division_);
  }

  // Writing always appends: the file position is the end of the file between calls.
  bool selectTrack(int32_t track) {
    if (track == currentTrack_) return true;
    if (trackCount_ == kMaxTracks) return false;
    if (currentTrack_ != kNoTrack) {
      finishChunk();
      format_ = 1;
    }
    chunkStart_ = std::ftell(file_);
    put({'M', 'T', 'r', 'k', 0, 0, 0, 0});
    ++trackCount_;
    runningStatus_ = 0;
    currentTrack_ = track;
    return true;
  }

  void finishChunk() {
    // A message still being collected cannot be completed in another chunk.
    sysexOpen_ = false;
    sysex_.clear();
    put({0x00, 0xFF, kMetaEndOfTrack, 0x00});
    long end = std::ftell(file_);
    std::fseek(file_, chunkStart_ + 4, SEEK_SET);
    writeBigEndian32(uint32_t(end - chunkStart_ - 8));
    std::fseek(file_, end, SEEK_SET);
  }

  void writeEvent(const SmfEvent& e) {
    if (e.status >= 0x01 && e.status <= 0x7F) return;
    if (e.status == 0xF0) {
      writeSysexRecord(e);
      return;
    }
    if (e.status == 0) {
      writeQuantity(e.delta);
      put({0xFF, kMetaTempo, 0x03, e.data1, e.data2, e.data3});
      return;
    }
    // In a track these bytes begin a packet or a meta event, never a message of their own.
    if (e.status == 0xF7 || e.status == 0xFF) return;
    writeQuantity(e.delta);
    if (e.status != runningStatus_) put({e.status});
    if (e.status < 0xF8) runningStatus_ = e.status;
    int n = dataByteCount(e.status);
    if (n >= 1) put({e.data1});
    if (n >= 2) put({e.data2});
  }

  // The message is written whole when its closing record arrives, so records of other kinds
  // given in between cannot end up inside it.
  void writeSysexRecord(const SmfEvent& e) {
    if (e.data1 == 0xF0) {
      sysexOpen_ = true;
      sysexDelta_ = e.delta;
      sysex_.clear();
      sysex_.reserve(1024);
    } else if (e.data1 == 0xF7) {
      if (!sysexOpen_) return;
      writeQuantity(sysexDelta_);
      put({0xF0});
      writeQuantity(uint32_t(sysex_.size() + 1));
      std::fwrite(sysex_.data(), 1, sysex_.size(), file_);
      put({0xF7});
      sysexOpen_ = false;
      std::vector<uint8_t>().swap(sysex_);
    } else if (sysexOpen_ && sysex_.size() < kMaxQuantity - 1) {
      sysex_.push_back(e.data1);
    }
  }

  FILE* file_;
  uint16_t format_;
  uint16_t division_ = 480;
  uint32_t trackCount_ = 0;
  int32_t currentTrack_ = kNoTrack;
  long chunkStart_ = 0;
  uint8_t runningStatus_ = 0;
  bool sysexOpen_ = false;
  uint32_t sysexDelta_ = 0;
  std::vector<uint8_t> sysex_;
};

}  // namespace

struct SmfHandle {
  std::unique_ptr<SmfReader> reader;
  std::unique_ptr<SmfWriter> writer;
};

// No exception leaves the C interface: a failed allocation is a failure result.
extern "C" {

SmfHandle* OpenSMF(const char* name, int32_t* format, int32_t mode, int32_t* tracks) try {
  if (name == nullptr) return nullptr;
  auto handle = std::make_unique<SmfHandle>();
  switch (mode & 0xFF) {
    case 'r':
      handle->reader = SmfReader::open(name);
      if (!handle->reader) return nullptr;
      if (format) *format = handle->reader->format();
      if (tracks) *tracks = handle->reader->trackCount();
      break;
    case 'w':
      handle->writer = SmfWriter::create(name, format ? uint16_t(*format) : 0);
      if (!handle->writer) return nullptr;
      if (tracks) *tracks = 0;
      break;
    default:
      return nullptr;
  }
  return handle.release();
} catch (...) {
  return nullptr;
}

void CloseSMF(SmfHandle* handle) {
  if (handle == nullptr) return;
  if (handle->writer) handle->writer->close();
  delete handle;
}

int32_t RewindSMF(SmfHandle* handle) {
  if (handle == nullptr || !handle->reader) return 0;
  handle->reader->rewind();
  return 1;
}

int32_t ReadSMF(SmfHandle* handle, int32_t track, SmfEvent* events, int32_t count) try {
  if (handle == nullptr || !handle->reader) return 0;
  return handle->reader->read(track, events, count);
} catch (...) {
  return 0;
}

int32_t GetSMFResolution(SmfHandle* handle) {
  if (handle == nullptr || !handle->reader) return 0;
  return handle->reader->division();
}

int32_t SetSMFResolution(SmfHandle* handle, int32_t division) {
  if (handle == nullptr || !handle->writer) return 0;
  handle->writer->setDivision(uint16_t(division));
  return division;
}

int32_t ReadMetaEvent(SmfHandle* handle, int32_t track, int32_t type, uint8_t** data,
                      uint32_t* length) try {
  if (handle == nullptr || !handle->reader) return -1;
  return handle->reader->findMeta(track, type, data, length);
} catch (...) {
  return -1;
}

int32_t WriteSMF(SmfHandle* handle, int32_t track, const SmfEvent* events, int32_t count) try {
  if (handle == nullptr || !handle->writer || events == nullptr || count <= 0) return 0;
  return handle->writer->write(track, events, count);
} catch (...) {
  return 0;
}

int32_t WriteMetaEvent(SmfHandle* handle, int32_t track, int32_t type, const char* data,
                       uint32_t delta) try {
  if (handle == nullptr || !handle->writer) return 0;
  return handle->writer->writeMeta(track, type, data, delta);
} catch (...) {
  return -1;
}

}  // extern "C"

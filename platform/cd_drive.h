#pragma once
// An audio CD in a drive (or a CD image file) through libcdio: its table of contents, and
// play and stop on the drive's own audio output.
#include <string>
#include <vector>

namespace vek {

class CdDrive {
 public:
  CdDrive() = default;
  ~CdDrive() { close(); }
  CdDrive(const CdDrive&) = delete;
  CdDrive& operator=(const CdDrive&) = delete;

  // False when the device cannot be opened or shows no table of contents.
  bool open(const std::string& device);
  void close();
  bool isOpen() const { return cdio_ != nullptr; }

  // Track numbers as the disc counts them, and each track's first sector.
  int firstTrack() const { return firstTrack_; }
  int lastTrack() const { return lastTrack_; }
  std::vector<long> trackStarts() const;

  // From the start of track n to the end of the disc.
  bool playTrack(int track);
  // From where the drive stands (after a stop: the start of the disc) to the end.
  bool playFromCurrent();
  bool stop();

 private:
  void* cdio_ = nullptr;  // CdIo_t, kept out of this header
  int firstTrack_ = 0, lastTrack_ = 0;
};

// The devices of the drive letters D, E, F ...: /dev/sr0, /dev/sr1 ... unless set otherwise
// (by setCdDevices, or VEK_CD_DEVICES with ':' between entries). An entry may be an image file.
std::string cdDeviceFor(int letterIndex);
void setCdDevices(std::vector<std::string> devices);

}  // namespace vek

/*
 * Plays audio CDs through libcdio and maps drive letter indexes to device paths. The path list is
 * shared by the process, built on first use and guarded by a mutex. A CdDrive holds one library
 * handle: open() sets it together with the track range, and without it the play and stop calls
 * return false. Playing runs from a start point to the end of the disc, so it does not stop after
 * the chosen track.
 */
#include "platform/cd_drive.h"

#include <cdio/cdio.h>
// After cdio.h, which defines the types it uses.
#include <cdio/audio.h>
#include <cdio/logging.h>
#include <cdio/mmc.h>

#include <cstdlib>
#include <mutex>

namespace vek {

namespace {

CdIo_t* handle(void* p) {
  return static_cast<CdIo_t*>(p);
}

std::mutex devicesMutex;

// Call with devicesMutex held, since the returned reference is to the shared list.
std::vector<std::string>& devices() {
  static std::vector<std::string> list = [] {
    std::vector<std::string> l;
    if (const char* set = std::getenv("VEK_CD_DEVICES"); set && *set) {
      std::string text = set;
      for (std::size_t start = 0;;) {
        const std::size_t end = text.find(':', start);
        // Empty entries are kept so that later letters keep their place: "a::b" leaves index 1
        // without a drive, because open() refuses an empty path.
        l.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else {
      for (int i = 0; i < 8; ++i)
        l.push_back("/dev/sr" + std::to_string(i));
    }
    return l;
  }();
  return list;
}

bool playBetween(CdIo_t* cd, lsn_t from) {
  msf_t start, end;
  cdio_lsn_to_msf(from, &start);
  if (!cdio_get_track_msf(cd, CDIO_CDROM_LEADOUT_TRACK, &end)) return false;
  return cdio_audio_play_msf(cd, &start, &end) == DRIVER_OP_SUCCESS;
}

}  // namespace

std::string cdDeviceFor(int letterIndex) {
  std::lock_guard lock(devicesMutex);
  const auto& list = devices();
  return letterIndex >= 0 && std::size_t(letterIndex) < list.size() ? list[std::size_t(letterIndex)]
                                                                    : std::string();
}

void setCdDevices(std::vector<std::string> list) {
  std::lock_guard lock(devicesMutex);
  devices() = std::move(list);
}

bool CdDrive::open(const std::string& device) {
  close();
  if (device.empty()) return false;
  // The library's own notes would go to the engine's standard error, which is not ours.
  cdio_loglevel_default = CDIO_LOG_ERROR;
  CdIo_t* cd = cdio_open(device.c_str(), DRIVER_UNKNOWN);
  if (!cd) return false;
  const track_t first = cdio_get_first_track_num(cd);
  const track_t last = cdio_get_last_track_num(cd);
  if (first == CDIO_INVALID_TRACK || last == CDIO_INVALID_TRACK || last < first) {
    // The handle is freed here because close() knows only cdio_, which is not set until the track
    // range has proved usable.
    cdio_destroy(cd);
    return false;
  }
  cdio_ = cd;
  firstTrack_ = first;
  lastTrack_ = last;
  return true;
}

void CdDrive::close() {
  if (cdio_) cdio_destroy(handle(cdio_));
  cdio_ = nullptr;
  firstTrack_ = lastTrack_ = 0;
}

std::vector<long> CdDrive::trackStarts() const {
  std::vector<long> starts;
  // After close() the range is 0 to 0, so without the cdio_ test the loop would run once on a null
  // handle.
  for (int t = firstTrack_; cdio_ && t <= lastTrack_; ++t)
    starts.push_back(cdio_get_track_lsn(handle(cdio_), track_t(t)));
  return starts;
}

bool CdDrive::playTrack(int track) {
  if (!cdio_ || track < firstTrack_ || track > lastTrack_) return false;
  const lsn_t start = cdio_get_track_lsn(handle(cdio_), track_t(track));
  return start != CDIO_INVALID_LSN && playBetween(handle(cdio_), start);
}

bool CdDrive::playFromCurrent() {
  if (!cdio_) return false;
  CdIo_t* cd = handle(cdio_);
  cdio_subchannel_t where{};
  if (cdio_audio_read_subchannel(cd, &where) == DRIVER_OP_SUCCESS) {
    if (where.audio_status == CDIO_MMC_READ_SUB_ST_PAUSED)
      return cdio_audio_resume(cd) == DRIVER_OP_SUCCESS;
    if (where.audio_status == CDIO_MMC_READ_SUB_ST_PLAY) return true;
  }
  // Neither paused nor playing, or the status could not be read: start at the first track.
  return playTrack(firstTrack_);
}

bool CdDrive::stop() {
  return cdio_ && cdio_audio_stop(handle(cdio_)) == DRIVER_OP_SUCCESS;
}

}  // namespace vek

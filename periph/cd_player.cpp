/*
 * Drives an audio CD from three control inputs and produces no values, so kin returns false on
 * every path. Input 3 opens a newly chosen drive at once, play and track requests open it on
 * demand, and stop goes straight to the drive. letter_ holds the choice, openLetter_ the drive
 * that was really opened.
 */
#include "periph/cd_player.h"

#include "engine/numeric.h"
#include "engine/object_registry.h"

namespace vek {

namespace {
constexpr std::string_view kCdIns[] = {"play (not 0) or stop (0)", "play from this track",
                                       "drive: 0 is D, 1 is E ..."};
constexpr Variant kCd{{0, 0, 3, 0}, {{{}, {}, kCdIns, {}}}};
}  // namespace

CdPlayer::CdPlayer() : KitObject(kCd) {
  useHelp(
      "cd: plays an audio CD. Input 1: play (not 0) or stop (0); input 2: play from a track; "
      "input 3: the drive (0 for D, 1 for E and so on).");
}

void CdPlayer::open() {
  // Cleared before the attempt, so after a failed open the next play or track request tries again.
  openLetter_ = -1;
  if (!drive_.open(cdDeviceFor(letter_))) fail("CD: error opening this drive.");
  openLetter_ = letter_;
}

void CdPlayer::openChosen() {
  if (openLetter_ != letter_) open();
}

bool CdPlayer::kin(float value, int port) {
  switch (port) {
    case 0:
      if (value == 0) {
        drive_.stop();
        break;
      }
      openChosen();
      if (!drive_.playFromCurrent()) fail("Error starting the CD player.");
      break;
    case 1:
      openChosen();
      if (!drive_.playTrack(saturatingInt(value)))
        fail("CD: (2nd controlinput) could not play this track.");
      break;
    case 2: {
      const int letter = saturatingInt(value);
      // Repeating the current number does not reopen the drive, even after a failed open.
      if (letter != letter_) {
        letter_ = letter;
        open();
      }
      break;
    }
  }
  return false;
}

// --- registry --------------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"cd", make<CdPlayer>, kOrdinaryNode, kOffAudioInputsRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kCdObjects{kRows, __FILE__};

}  // namespace vek

#pragma once
// cd: plays an audio CD on a drive's own audio output: input 1 plays (not 0) or stops (0),
// input 2 plays from a track, input 3 chooses the drive (0: D, 1: E, ...).
#include "kit/object_kit.h"
#include "platform/cd_drive.h"

namespace vek {

class CdPlayer : public KitObject {
 public:
  CdPlayer();
  bool kin(float value, int port) override;

 private:
  // Opens the chosen drive unless it is the one open already.
  void openChosen();
  void open();

  int letter_ = 0;       // 0: D
  int openLetter_ = -1;  // none
  CdDrive drive_;
};

}  // namespace vek

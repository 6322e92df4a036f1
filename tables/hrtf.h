#pragma once
// The hrtf generator's choice of a measured head-related impulse response: one stereo WAV file
// per direction of a measurement set, named after elevation and azimuth, in the folders
// "compact" and "diffuse". The sets hold azimuths 0 to 180; a direction on the other side is
// the mirrored one (360 - azimuth) with the ears exchanged. The folders are found in the folder
// the setting VEK_HRTF_DIR names, else in the working directory.
#include <span>
#include <string>
#include <vector>

#include "tables/table.h"

namespace vek {

struct HrtfChoice {
  std::string fileName;  // the file of the nearest measurement at or above the azimuth
  int channel = 0;       // the channel of the ear asked for
};

// Checks the four definition parameters (elevation, azimuth, set, leftRight) and picks the file;
// throws Failure with the generator's texts. Command or control thread.
HrtfChoice chooseHrtf(std::span<const GeneratorParam> params);

// The definition as it is stored after a generation: the rounded elevation and the whole
// azimuth and set numbers.
void storeHrtfDefinition(std::vector<GeneratorParam>& params);

// The elevation rounded to the sets' steps of 10 degrees (a remainder of 5 toward zero) and kept
// within -90 to 90.
int roundHrtfElevation(int elevation);

}  // namespace vek

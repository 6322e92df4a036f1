/*
 * Turns an hrtf definition into the WAV file to read and the channel to take from it. chooseHrtf
 * checks the parameters, rounds the elevation, folds the azimuth into 0 to 180 and probes the disk
 * for a readable file. storeHrtfDefinition applies the same elevation rounding to the stored
 * parameters.
 */
#include "tables/hrtf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "platform/regular_file.h"

namespace vek {

namespace {

std::string fileFor(const char* folder, int elevation, int azimuth) {
  const char* dir = std::getenv("VEK_HRTF_DIR");
  char name[64];
  // Elevation -10 and azimuth 5 in "compact" give "compact/H-10e005a.wav".
  std::snprintf(name, sizeof name, "%s/H%ie%03ia.wav", folder, elevation, azimuth);
  return dir && *dir ? std::string(dir) + "/" + name : std::string(name);
}

}  // namespace

int roundHrtfElevation(int e) {
  // For -37, r is -7 and -30 steps on to -40; for 35, r is 5 and 30 stays.
  const int r = e % 10;  // carries e's sign
  int rounded = e - r;
  if (r > 5) rounded += 10;
  if (r < -5) rounded -= 10;
  return std::clamp(rounded, -90, 90);
}

HrtfChoice chooseHrtf(std::span<const GeneratorParam> params) {
  if (params.size() < 4)
    fail(
        "hrtf:: need at least four parameters (elevation <-90,90> , azimuth <0,360> (0=front of "
        "noose), which set, leftRight <0 or 1>)");
  const int64_t e = saturatingInt64(params[0].value);
  const int64_t a = saturatingInt64(params[1].value);
  const int64_t set = saturatingInt64(params[2].value);
  const float ear = params[3].value;
  // The ear's range is tested negated so that a NaN fails too.
  if (e < -90 || e > 90 || a < 0 || a > 360 || !(ear >= 0 && ear <= 1))
    fail(
        "hrtf:: wrong parameters...check elevation (between -90 and 90) and azimuth (between 0 "
        "and 360)");
  const int elevation = roundHrtfElevation(int(e));
  const char* folder = set == 1 ? "diffuse" : "compact";
  // The far side mirrors the near side: 200 degrees is 160 heard with the ears exchanged, and
  // 360 is straight ahead.
  const bool mirrored = a > 180;
  const int azimuth = mirrored ? int(360 - a) : int(a);
  HrtfChoice choice;
  // This name stands when the search below finds no readable file.
  choice.fileName = fileFor(folder, elevation, 180);
  // Climbs degree by degree: with files at 150 and 155, azimuth 151 takes 155.
  for (int at = azimuth; at <= 180; ++at) {
    std::string name = fileFor(folder, elevation, at);
    if (isReadableRegularFile(name.c_str())) {
      choice.fileName = std::move(name);
      break;
    }
  }
  const int near = int(ear);  // any value below 1 is the left ear
  choice.channel = mirrored ? (ear == 0 ? 1 : 0) : near;
  return choice;
}

void storeHrtfDefinition(std::vector<GeneratorParam>& params) {
  if (params.size() < 3) return;
  // Clamped while still 64 bits wide, so the narrowing to int cannot change the value.
  params[0].value = float(
      roundHrtfElevation(int(std::clamp<int64_t>(saturatingInt64(params[0].value), -90, 90))));
  params[1].value = float(saturatingInt64(params[1].value));
  params[2].value = float(saturatingInt64(params[2].value));
}

}  // namespace vek

#include "host/object_library.h"

#include <array>

namespace vek {

// The family tables, each defined at the end of its family file as
//   extern constinit const ObjectFamily kNameObjects{kRows, __FILE__};
extern const ObjectFamily kSpectralObjects;
extern const ObjectFamily kRateConversionObjects;
extern const ObjectFamily kDynamicsObjects;
extern const ObjectFamily kDiskPlayerObjects;
extern const ObjectFamily kControlLogicObjects;
extern const ObjectFamily kPresetObjects;
extern const ObjectFamily kTableAccessObjects;
extern const ObjectFamily kTableObjects;
extern const ObjectFamily kAudioDeviceObjects;
extern const ObjectFamily kFileWriterObjects;
extern const ObjectFamily kLauncherObjects;
extern const ObjectFamily kMidiObjects;
extern const ObjectFamily kNetworkObjects;
extern const ObjectFamily kMidiFileObjects;
extern const ObjectFamily kJoystickObjects;
extern const ObjectFamily kCdObjects;
extern const ObjectFamily kSerialPortObjects;
extern const ObjectFamily kScoreObjects;
extern const ObjectFamily kEngineValueObjects;
extern const ObjectFamily kEnvelopeObjects;
extern const ObjectFamily kOscillatorObjects;
extern const ObjectFamily kTableOscillatorObjects;
extern const ObjectFamily kFilterObjects;
extern const ObjectFamily kCombFilterObjects;
extern const ObjectFamily kCoefficientFilterObjects;
extern const ObjectFamily kDelayObjects;
extern const ObjectFamily kNoiseObjects;
extern const ObjectFamily kPitchObjects;
extern const ObjectFamily kOperatorObjects;
extern const ObjectFamily kVideoObjects;

namespace {

// Lookup order of the families. No name occurs twice (a test checks), so the order decides
// nothing but the search time; it follows the order in which the families were specified:
// spectral and rate conversion, dynamics, disk player, control logic and widgets, presets,
// table access, table, audio devices, file writers, launcher, MIDI, network, MIDI files,
// joystick and CD, serial port, score export, engine values, envelopes, oscillators, filters,
// comb and allpass filters, delays, noise, pitch, operators, video.
// One family a line, so that a family joins the list without touching the others.
// clang-format off
const std::array kFamilies{
    kSpectralObjects,
    kRateConversionObjects,
    kDynamicsObjects,
    kDiskPlayerObjects,
    kControlLogicObjects,
    kPresetObjects,
    kTableAccessObjects,
    kTableObjects,
    kAudioDeviceObjects,
    kFileWriterObjects,
    kLauncherObjects,
    kMidiObjects,
    kNetworkObjects,
    kMidiFileObjects,
    kJoystickObjects,
    kCdObjects,
    kSerialPortObjects,
    kScoreObjects,
    kEngineValueObjects,
    kEnvelopeObjects,
    kOscillatorObjects,
    kTableOscillatorObjects,
    kFilterObjects,
    kCombFilterObjects,
    kCoefficientFilterObjects,
    kDelayObjects,
    kNoiseObjects,
    kPitchObjects,
    kOperatorObjects,
    kVideoObjects,
};
// clang-format on

}  // namespace

const ObjectRegistry& builtInObjects() {
  static const ObjectRegistry registry(kFamilies);
  return registry;
}

}  // namespace vek

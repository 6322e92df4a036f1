#pragma once
// The object library of the process: every built-in family, each defined at the end of its
// family file, in lookup order.
#include "engine/object_registry.h"

namespace vek {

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

// The built-in families in lookup order.
const ObjectRegistry& builtInObjects();

}  // namespace vek

#pragma once
// The object families of the built-in library, each defined at the end of its family file.
#include "engine/object_registry.h"

namespace vek {

extern const ObjectFamily kControlLogicObjects;
extern const ObjectFamily kTableObjects;
extern const ObjectFamily kAudioDeviceObjects;
extern const ObjectFamily kFileWriterObjects;
extern const ObjectFamily kEngineValueObjects;
extern const ObjectFamily kOscillatorObjects;
extern const ObjectFamily kOperatorObjects;

}  // namespace vek

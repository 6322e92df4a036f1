/*
 * Holds the one shared generator, constructed on the first call.
 */
#include "engine/random15.h"

namespace vek {

SharedRandom& sharedRandom() {
  static SharedRandom random;
  return random;
}

}  // namespace vek

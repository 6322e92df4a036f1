#include "engine/random15.h"

namespace vek {

Random15& sharedRandom() {
  static Random15 random;
  return random;
}

}  // namespace vek

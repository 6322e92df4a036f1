#pragma once
// The object library of the process: every built-in family in lookup order.
#include "engine/object_registry.h"

namespace vek {

// The built-in families in lookup order.
const ObjectRegistry& builtInObjects();

}  // namespace vek

#pragma once
// A base for objects that read a table: the table input and the interpolated read of its table.
#include "kit/object_kit.h"
#include "objects/interpolated_read.h"
#include "tables/table_input.h"

namespace vek {

// A table input and the interpolated read of its table.
class TableReader : public RatedObject {
 public:
  void setinterqual(int quality) override { read_.setQuality(quality); }

 protected:
  using RatedObject::RatedObject;

  TableInput table_;
  InterpolatedRead read_;
};

}  // namespace vek

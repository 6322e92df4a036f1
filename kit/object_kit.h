#pragma once
// The kit every object family is written with:
// - variants as data: each variant's port counts, port names and calculation mode in a constexpr
//   table, stepped by "_UP"/"_DWN"; the object picks its calculation when it enters a variant;
// - ordinals as the report texts count inputs ("1st", "2nd", "3rd", "4th" ...);
// - a base for objects that keep the sample rate.
// Table inputs have their own header (tables/table_input.h), above the table registry.
#include <algorithm>
#include <span>
#include <string_view>

#include "engine/object_base.h"

namespace vek {

// "1st", "2nd", "3rd", "4th" ... "9th" for inputs counted from 1; "" outside 1..9.
std::string_view ordinal(int fromOne);

// One variant of an object: what the editor sees (ports and their names) and which calculation
// the object runs in it (`mode`, in the object's own terms).
struct Variant {
  PortCounts ports;
  PortNames names;
  int mode = 0;
};

// Which texts step a variant.
enum class StepRule {
  strict,      // "_UP" steps up, "_DWN" down, other texts are no step
  downElseUp,  // "_DWN" steps down, any other text up (the arithmetic operators)
  upElseDown,  // "_UP" steps up, any other text down (comparisons, oscil)
};

// A position in a table of variants. A step at either end of the table changes nothing.
class VariantCursor {
 public:
  explicit VariantCursor(std::span<const Variant> variants, int first = 0)
      : variants_(variants), index_(first) {}
  // Steps by `text` under `rule`; true when the text was a step command (also at either end).
  // `moved` tells whether the index changed.
  bool step(std::string_view text, StepRule rule, bool& moved);
  void moveTo(int index) { index_ = std::clamp(index, 0, int(variants_.size()) - 1); }
  int index() const { return index_; }
  const Variant& current() const { return variants_[std::size_t(index_)]; }

 private:
  std::span<const Variant> variants_;
  int index_;
};

// An object whose ports, port names and calculation follow a table of variants, stepped by the
// family's rule. (Objects with another base, such as the device objects, keep a VariantCursor
// and apply it themselves.)
class KitObject : public ObjectBase {
 protected:
  explicit KitObject(std::span<const Variant> variants, int first = 0,
                     StepRule rule = StepRule::strict);
  // A one-variant object.
  explicit KitObject(const Variant& only) : KitObject(std::span<const Variant>(&only, 1)) {}

  // The default text command: a step of the variant; every other text does nothing.
  bool command(std::string_view text, TextOut&) override {
    stepVariant(text);
    return false;
  }

  // Steps by `text` under the family's rule; true when the text was a step command (also at
  // either end). A move calls variantEntered.
  bool stepVariant(std::string_view text);
  // Enters variant `index` (within the table) and calls variantEntered.
  void enterVariant(int index);
  int variantIndex() const { return cursor_.index(); }
  const Variant& variant() const { return cursor_.current(); }
  int mode() const { return variant().mode; }

  // Side effects of entering a variant; the ports are set already. Command thread.
  virtual void variantEntered(int index) {}

 private:
  void apply();

  VariantCursor cursor_;
  StepRule rule_;
};

// Fills out[from, to) with zeros.
inline void silence(float* out, int from, int to) {
  if (from < to) std::fill(out + from, out + to, 0.0f);
}

// Sample rate and its reciprocal, as the oscillators keep them.
class RatedObject : public KitObject {
 public:
  void setsamplerate(int rate) override;

 protected:
  using KitObject::KitObject;
  // Called after a change of the rate.
  virtual void rateChanged() {}

  int sampleRate_ = 44100;
  float invRate_ = 1.0f / 44100;
};

}  // namespace vek

/*
 * Turns step texts into moves through a table of variants, applying the new variant's ports before
 * the object's own hook runs, and keeps a sample rate together with its reciprocal.
 */
#include "kit/object_kit.h"

namespace vek {

std::string_view ordinal(int fromOne) {
  static constexpr std::string_view kOrdinals[] = {"1st", "2nd", "3rd", "4th", "5th",
                                                   "6th", "7th", "8th", "9th"};
  return fromOne >= 1 && fromOne <= 9 ? kOrdinals[fromOne - 1] : "";
}

bool VariantCursor::step(std::string_view text, StepRule rule, bool& moved) {
  bool up;
  switch (rule) {
    case StepRule::strict:
      if (text != "_UP" && text != "_DWN") return false;
      up = text == "_UP";
      break;
    case StepRule::downElseUp:
      up = text != "_DWN";
      break;
    case StepRule::upElseDown:
      up = text == "_UP";
      break;
  }
  const int next = index_ + (up ? 1 : -1);
  // With three variants at index 2, "_UP" gives next 3, so index_ stays 2.
  moved = next >= 0 && next < int(variants_.size());
  if (moved) index_ = next;
  return true;
}

KitObject::KitObject(std::span<const Variant> variants, int first, StepRule rule)
    : cursor_(variants, first), rule_(rule) {
  // Ports only: variantEntered called from here would not reach a derived override.
  apply();
}

void KitObject::apply() {
  usePorts(variant().ports, variant().names);
}

void KitObject::enterVariant(int index) {
  cursor_.moveTo(index);
  apply();
  variantEntered(cursor_.index());
}

bool KitObject::stepVariant(std::string_view text) {
  bool moved = false;
  if (!cursor_.step(text, rule_, moved)) return false;
  // The cursor already stands at the new index; this call brings the ports and the hook.
  if (moved) enterVariant(cursor_.index());
  return true;
}

void RatedObject::setsamplerate(int rate) {
  if (rate <= 0) return;  // the engine refuses such rates; never divide by them
  sampleRate_ = rate;
  invRate_ = 1.0f / float(rate);
  // Runs last, so overrides see both new values.
  rateChanged();
}

}  // namespace vek

/*
 * Gives objects their shared handling of port variants, table inputs and the sample rate. A
 * command goes through stepVariant to the cursor, which checks the bounds; if the index moved,
 * enterVariant applies the ports and then calls variantEntered. acceptTable stays silent unless
 * take() reports a refused or a replaced table.
 */
#include "objects/object_kit.h"

#include <cstdio>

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
  // At index 0 a down step gives -1: the index stays and moved is false, yet the result is true
  // because the text was accepted as a step.
  const int next = index_ + (up ? 1 : -1);
  moved = next >= 0 && next < int(variants_.size());
  if (moved) index_ = next;
  return true;
}

KitObject::KitObject(std::span<const Variant> variants, int first) : cursor_(variants, first) {
  // The starting variant only gets its ports; variantEntered is not called for it.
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

bool KitObject::stepVariant(std::string_view text, StepRule rule) {
  bool moved = false;
  if (!cursor_.step(text, rule, moved)) return false;
  if (moved) enterVariant(cursor_.index());
  return true;
}

void acceptTable(TableInput& input, float value, const TableTexts& texts) {
  const TableInput::Outcome outcome = input.take(value);
  if (outcome != TableInput::Outcome::refused && outcome != TableInput::Outcome::replaced) return;
  const bool refused = outcome == TableInput::Outcome::refused;
  // warningName serves the warning alone, and name stands in where it is empty.
  const std::string_view name =
      refused || texts.warningName.empty() ? texts.name : texts.warningName;
  const char* quote = texts.quoted ? "'" : "";
  char where[64] = "";
  if (texts.input > 0) {
    const std::string_view nth = ordinal(texts.input);
    const std::string_view port = refused ? texts.refusedPort : "input";
    // A string_view need not end in a null character, so its length is passed along; snprintf cuts
    // the text to 63 characters.
    std::snprintf(where, sizeof where, " %.*s %.*s:", int(nth.size()), nth.data(), int(port.size()),
                  port.data());
  }
  if (refused)
    failf("%s%.*s%s::%s this signal is not a table. Please remove this input-wire.", quote,
          int(name.size()), name.data(), quote, where);
  failf(
      "%s%.*s%s::%s WARNING: you have connected 2 or more tables to here. The last table is used; "
      "after a disconnect, none is used.",
      quote, int(name.size()), name.data(), quote, where);
}

void RatedObject::setsamplerate(int rate) {
  if (rate <= 0) return;  // the engine refuses such rates; never divide by them
  sampleRate_ = rate;
  invRate_ = 1.0f / float(rate);
  // Called last, so that it finds both rate members already updated.
  rateChanged();
}

}  // namespace vek

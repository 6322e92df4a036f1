#include "objects/object_kit.h"

#include <cstdio>

namespace vek {

std::string_view ordinal(int fromOne) {
  static constexpr std::string_view kOrdinals[] = {"1st", "2nd", "3rd", "4th", "5th",
                                                   "6th", "7th", "8th", "9th"};
  return fromOne >= 1 && fromOne <= 9 ? kOrdinals[fromOne - 1] : "";
}

KitObject::KitObject(std::span<const Variant> variants, int first)
    : variants_(variants), index_(first) {
  apply();
}

void KitObject::apply() {
  const Variant& v = variant();
  setPorts(v.ports);
  usePortNames(&v.names);
}

void KitObject::enterVariant(int index) {
  index_ = std::clamp(index, 0, int(variants_.size()) - 1);
  apply();
  variantEntered(index_);
}

bool KitObject::stepVariant(std::string_view text, StepRule rule) {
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
  if (next >= 0 && next < int(variants_.size())) enterVariant(next);
  return true;
}

void acceptTable(TableInput& input, float value, const TableTexts& texts) {
  const TableInput::Outcome outcome = input.take(value);
  if (outcome != TableInput::Outcome::refused && outcome != TableInput::Outcome::replaced) return;
  const bool refused = outcome == TableInput::Outcome::refused;
  const std::string_view name =
      refused || texts.warningName.empty() ? texts.name : texts.warningName;
  const char* quote = texts.quoted ? "'" : "";
  char where[64] = "";
  if (texts.input > 0) {
    const std::string_view nth = ordinal(texts.input);
    const std::string_view port = refused ? texts.refusedPort : "input";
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
  rateChanged();
}

}  // namespace vek

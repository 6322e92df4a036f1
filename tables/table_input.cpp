/*
 * Turns what a table input did with a value into the caller's result: true for a table cleared or
 * taken, otherwise a message assembled from the object's texts and handed to refusef().
 */
#include "tables/table_input.h"

#include <cstdio>

namespace vek {

bool acceptTable(TableInput& input, float value, const TableTexts& texts) {
  return reportTable(input.take(value), texts);
}

bool reportTable(TableInput::Outcome outcome, const TableTexts& texts) {
  if (outcome != TableInput::Outcome::refused && outcome != TableInput::Outcome::replaced)
    return true;
  const bool refused = outcome == TableInput::Outcome::refused;
  const std::string_view name =
      refused || texts.warningName.empty() ? texts.name : texts.warningName;
  const char* quote = texts.quoted ? "'" : "";
  // Stays empty when the reports name no input; otherwise it begins with a space and ends with a
  // colon.
  char where[64] = "";
  if (texts.input > 0) {
    const std::string_view nth = ordinal(texts.input);
    const std::string_view port = refused ? texts.refusedPort : "input";
    std::snprintf(where, sizeof where, " %.*s %.*s:", int(nth.size()), nth.data(), int(port.size()),
                  port.data());
  }
  if (refused)
    return refusef("%s%.*s%s::%s this signal is not a table. Please remove this input-wire.", quote,
                   int(name.size()), name.data(), quote, where);
  // By now take() has stored the new table, so raising this warning does not undo the replacement.
  return refusef(
      "%s%.*s%s::%s WARNING: you have connected 2 or more tables to here. The last table is used; "
      "after a disconnect, none is used.",
      quote, int(name.size()), name.data(), quote, where);
}

}  // namespace vek

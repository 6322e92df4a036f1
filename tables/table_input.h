#pragma once
// The standard table input of an object: a value on a control input names a table of the
// registry, and the input's report texts are made from the object's name and the input.
#include <string_view>

#include "kit/object_kit.h"
#include "tables/table_registry.h"

namespace vek {

// How an object's table input names itself in its two reports.
struct TableTexts {
  std::string_view name;                   // the text before "::"
  int input = 0;                           // counted from 1; 0: the reports name no input
  bool quoted = false;                     // the name in single quotes ("'/'::")
  std::string_view refusedPort = "input";  // "controlinput" in some objects' refusal
  std::string_view warningName = {};       // a different name in the warning, if any
};

// The standard table input step: 0 empties the input; a value that is no registered table is
// refused with "<name>:: <nth> input: this signal is not a table. Please remove this
// input-wire."; a different table replaces the one held and then raises "<name>:: <nth> input:
// WARNING: you have connected 2 or more tables to here. The last table is used; after a
// disconnect, none is used.". Any thread: false when refused on the audio thread (refuse()).
bool acceptTable(TableInput& input, float value, const TableTexts& texts);
// Its second half, for an object that does something with the input before the report: true
// for a table cleared or taken, else the refusal or the warning.
bool reportTable(TableInput::Outcome outcome, const TableTexts& texts);

}  // namespace vek

/*
 * Interprets the text commands of an object that owns one shared Table. Text that is no known
 * command is taken as a definition: it is split into a generator name and parameters, for concat
 * together with the tables held by the control inputs, and passed to regenerate(), which refills
 * the same Table. The registry handle is issued once and so survives redefinition. Queries and
 * edits hold a TableGuard while they touch samples, and a long readout keeps its place in
 * position_ between commands.
 */
#include "tables/table_object.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "tables/table_generators.h"

namespace vek {

namespace {

constexpr TableTexts kInputTexts{"table"};  // its reports name no input

// "_UP"/"_DWN" add and remove the inputs that concat joins: 0 to 9.
constexpr std::string_view kConcatIns[9] = {
    "1st table for concat", "2nd table for concat", "3rd table for concat",
    "4th table for concat", "5th table for concat", "6th table for concat",
    "7th table for concat", "8th table for concat", "9th table for concat"};
constexpr std::string_view kThisTable[] = {"this table"};
// Entry n names the first n concat inputs and the single output, so the entry's index is also its
// number of control inputs.
constexpr std::array<Variant, 10> kVariants = [] {
  std::array<Variant, 10> all{};
  for (int n = 0; n < 10; ++n)
    all[std::size_t(n)] = {{0, 0, int8_t(n), 1},
                           {{{}, {}, {kConcatIns, std::size_t(n)}, kThisTable}}};
  return all;
}();
// Checked before a value is appended, so a reply can pass it by one value: 1999 + a comma + 12
// characters = 2012, still within the editor's 2048-byte record.
constexpr std::size_t kChunkLimit = 1999;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimEnd(std::string_view text) {
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// A text number beyond the float range reads as the largest float of its sign, so that no
// parameter is ever infinite (the parser already refuses "inf" and "nan").
float toFloat(double v) {
  return float(std::clamp(v, -double(FLT_MAX), double(FLT_MAX)));
}

// Tokens separated by blanks. With `quotes`, a token that starts with a double quote runs to
// the closing quote, blanks included.
std::vector<std::string_view> splitTokens(std::string_view text, bool quotes) {
  // The tokens are views into `text`, which must outlive them.
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i]))
      ++i;
    if (i >= text.size()) break;
    std::size_t start = i;
    if (quotes && text[i] == '"') {
      std::size_t close = text.find('"', i + 1);
      // The quotes stay part of the token. Without a closing quote the token takes the rest of the
      // text; characters that directly follow a closing quote still belong to it.
      i = close == std::string_view::npos ? text.size() : close + 1;
    }
    while (i < text.size() && !isBlank(text[i]))
      ++i;
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

TableObject::TableObject() : KitObject(kVariants), table_(std::make_shared<Table>()) {
  useHelp(
      "table: a wavetable shared with oscillators and table objects.\n"
      "Define it with a generator and its arguments, e.g. 'harm 2048 1 0.5 0.25'.\n"
      "Generators: data random step lineseg expseg cubicseg spline polynomial window harm "
      "harm_phase periodic buzz concat empty.\n"
      "Commands: set i v, getsize, getpos i, getmulti i j ..., get, getreset.");
  // Defining before registering means that a throw here leaves no handle behind: the destructor
  // does not run for an object whose constructor failed.
  define("empty 16");
  handle_ = tableRegistry().add(table_);
}

TableObject::~TableObject() {
  tableRegistry().remove(handle_);
}

bool TableObject::kin(float value, int port) {
  if (port < 0 || port >= kMaxInputs) return false;
  acceptTable(inputs_[port], value, kInputTexts);
  return false;
}

bool TableObject::kout(float* value, int port) {
  if (port != 0) return false;
  *value = TableRegistry::asValue(handle_);
  return true;
}

// Returns true when there is a reply to send. The definition comes last, so a mistyped command
// such as "getfoo 3" ends in define() and fails as an unknown generator name.
bool TableObject::command(std::string_view text, TextOut& reply) {
  text = trimEnd(text);
  if (text.starts_with("set ")) {
    set(text.substr(4));
    return false;
  }
  if (text == "getsize") {
    TableGuard guard(*table_);
    reply.printf("%i", int(guard.size()));
    return true;
  }
  if (text.starts_with("getpos ")) return getPosition(text.substr(7), reply);
  if (text.starts_with("getmult")) return getMulti(text, reply);
  if (text == "getreset") {
    position_ = 0;
    return false;
  }
  if (text == "get") return getChunk(reply);
  // The input about to disappear lets go of its table while controlInCount still counts it;
  // otherwise it would keep that table alive unseen and offer it again after a later "_UP".
  if (text == "_DWN" && controlInCount > 0) inputs_[controlInCount - 1].clear();
  if (stepVariant(text)) return false;
  define(text);
  return false;
}

void TableObject::define(std::string_view text) {
  // Commas outside double quotes separate like blanks.
  std::string spaced(text);
  bool quoted = false;
  for (char& c : spaced) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      c = ' ';
  }
  // This first split ignores quotes; it serves to find the name and to check that something
  // follows it.
  std::vector<std::string_view> words = splitTokens(spaced, false);
  if (words.size() < 2) fail("table: table needs at least 2 parameters.");
  const int generator = findGenerator(words[0]);
  if (generator < 0) fail("table: unknown table generator name.");
  if (generator == kSampleGenerator) {
    std::string_view rest(spaced);
    // words[0] points into `spaced`, so the pointer difference is the offset just past the name,
    // leading blanks included. Splitting again from there keeps a quoted text with blanks whole:
    // "a b" 2 gives two parameters, not three.
    rest.remove_prefix(std::size_t(words[0].data() + words[0].size() - spaced.data()));
    words = splitTokens(rest, true);
  } else {
    words.erase(words.begin());
  }

  std::vector<GeneratorParam> params;
  if (generator == kConcatGenerator) {
    // The size, then the tables of the inputs from the first up to the first empty one.
    params.push_back({words.empty() ? -1.0f : toFloat(readNumber(words[0])),
                      words.empty() ? std::string() : std::string(words[0]),
                      {}});
    // A gap ends the list: with tables on the first and third inputs only, the first alone is
    // joined.
    for (int i = 0; i < controlInCount && inputs_[i]; ++i)
      params.push_back({0.0f, std::string(), inputs_[i].table()});
  } else {
    params.reserve(words.size());
    // Each word travels both as a number and as its text, so a generator can use either.
    for (std::string_view word : words)
      params.push_back({toFloat(readNumber(word)), std::string(word), {}});
  }
  regenerate(*table_, generator, std::move(params));
}

void TableObject::set(std::string_view arguments) {
  std::size_t end = 0;
  // `end` receives where the index stopped, and the value is read from there: "3 0.5" stores 0.5
  // at index 3. Both are parsed before the guard is taken.
  const int64_t index = readInteger(arguments, &end);
  const float value = toFloat(readNumber(arguments.substr(end)));
  TableGuard guard(*table_);
  if (!(index >= 0 && index < guard.size())) fail("table:: out of bounds ");
  guard.data()[index] = value;
  guard->touch();
}

bool TableObject::getPosition(std::string_view arguments, TextOut& reply) {
  TableGuard guard(*table_);
  // A table without data answers "0" whatever the index, even one that would otherwise fail.
  if (!guard.data()) {
    reply.append("0");
    return true;
  }
  const int64_t index = readInteger(arguments);
  if (!(index >= 0 && index < guard.size())) fail("error");
  reply.printf("%.6g", double(guard.data()[index]));
  return true;
}

bool TableObject::getMulti(std::string_view text, TextOut& reply) {
  std::vector<std::string_view> words = splitTokens(text, false);
  TableGuard guard(*table_);
  if (!guard.data()) {
    reply.append("0");
    return true;
  }
  // words[0] is the command itself, which the caller has already matched, so the subtraction
  // cannot wrap below zero.
  if (words.size() - 1 > std::size_t(kMaxMultiIndexes))
    fail("table:: getmulti: at most 150 indexes at a time.");
  for (std::size_t k = 1; k < words.size(); ++k) {
    const int64_t index = readInteger(words[k]);
    // One bad index fails the whole request, even after earlier values were appended.
    if (!(index >= 0 && index < guard.size())) fail("error");
    reply.printf("%.6g ", double(guard.data()[index]));
  }
  return reply.length() > 0;
}

bool TableObject::getChunk(TextOut& reply) {
  TableGuard guard(*table_);
  const float* data = guard.data();
  const int64_t size = guard.size();
  // Once everything has been sent, "get" yields nothing until "getreset" returns position_ to 0.
  // The test also keeps data[0] below from being read in a table of size 0.
  if (!data || position_ == size) return false;
  // Only the first piece carries the prefix and the size. Samples 0.5, 0.25 and 0 give
  // "data,3,0.5,0.25,0"; later pieces start with a comma, so the pieces can be joined as they
  // come.
  if (position_ == 0) {
    reply.printf("data,%i,%.6g", int(size), double(data[0]));
    position_ = 1;
  }
  while (reply.length() <= kChunkLimit && position_ < size)
    reply.printf(",%.6g", double(data[position_++]));
  return reply.length() > 0;
}

namespace {
constexpr ObjectRow kRows[] = {
    {"table", make<TableObject>, kTableNode},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kTableObjects{kRows, __FILE__};

}  // namespace vek

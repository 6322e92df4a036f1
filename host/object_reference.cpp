#include "host/object_reference.h"

#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/failure.h"
#include "host/object_library.h"

namespace vek {

namespace {

// More steps than any variant table is long.
constexpr int kMostSteps = 17;
constexpr const char* kKindNames[] = {"audio in", "audio out", "control in", "control out"};

// What a variant shows of itself: its port counts and their descriptions.
struct VariantPorts {
  std::string route;  // how it is reached from the object as made
  std::vector<std::vector<std::string>> ports;  // per kind, per index
  bool operator==(const VariantPorts& other) const { return ports == other.ports; }
};

VariantPorts portsOf(PatchObject& object, std::string route) {
  VariantPorts variant{std::move(route), {}};
  const int counts[4] = {object.audioInCount, object.audioOutCount, object.controlInCount,
                         object.controlOutCount};
  char text[kObjectTextCapacity];
  for (int kind = 0; kind < 4; ++kind) {
    auto& names = variant.ports.emplace_back();
    for (int index = 0; index < counts[kind]; ++index) {
      text[0] = 0;
      object.info(text, kind, index);
      names.emplace_back(text, strnlen(text, sizeof text - 1));
    }
  }
  return variant;
}

bool step(PatchObject& object, const char* word) {
  char text[kObjectTextCapacity];
  std::strcpy(text, word);
  try {
    object.conversate(text);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// The distinct variants "_DWN" and "_UP" reach, lowest first, each with the shortest route.
std::vector<VariantPorts> variantsOf(ObjectHost& host, const ObjectRow& row) {
  std::vector<VariantPorts> below, above;
  above.push_back(portsOf(*row.make(ObjectContext{host, ObjectId(1), row.name}), "as made"));
  for (const char* word : {"_DWN", "_UP"}) {
    auto object = row.make(ObjectContext{host, ObjectId(1), row.name});
    auto& found = word[1] == 'D' ? below : above;
    for (int n = 1; n <= kMostSteps && step(*object, word); ++n) {
      VariantPorts variant = portsOf(*object, "after " + std::to_string(n) + " × " + word);
      bool known = false;
      for (const auto* list : {&below, &above})
        for (const VariantPorts& v : *list) known = known || v == variant;
      if (!known) found.push_back(std::move(variant));
    }
  }
  std::vector<VariantPorts> all(below.rbegin(), below.rend());
  all.insert(all.end(), above.begin(), above.end());
  return all;
}

std::string helpOf(ObjectHost& host, const ObjectRow& row) {
  auto object = row.make(ObjectContext{host, ObjectId(1), row.name});
  char text[kObjectTextCapacity];
  text[0] = 0;
  object->help(text);
  std::string help(text, strnlen(text, sizeof text - 1));
  while (!help.empty() && (help.back() == '\n' || help.back() == ' ')) help.pop_back();
  return help;
}

// The family file as the source tree names it: the build passes sources relative to the build
// folder ("../objects/filters.cpp") or absolute, with the source tree's own prefix taken off.
std::string_view sourceFile(std::string_view file) {
  while (file.starts_with("../")) file.remove_prefix(3);
  return file;
}

// "objects/table_oscillators.cpp" is the family "table oscillators".
std::string familyName(std::string_view source) {
  std::string_view stem = source.substr(source.rfind('/') + 1);
  stem = stem.substr(0, stem.rfind('.'));
  std::string name(stem);
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

void appendObject(std::string& out, ObjectHost& host, const ObjectRow& row) {
  out += "### `" + std::string(row.name) + "`\n\n";
  const std::string help = helpOf(host, row);
  out += "```text\n" + (help.empty() ? std::string("(no help text)") : help) + "\n```\n\n";
  for (const VariantPorts& variant : variantsOf(host, row)) {
    out += "- " + variant.route + ":";
    bool any = false;
    for (int kind = 0; kind < 4; ++kind)
      for (std::size_t index = 0; index < variant.ports[std::size_t(kind)].size(); ++index) {
        out += "\n  - " + std::string(kKindNames[kind]) + " " + std::to_string(index) + ": " +
               variant.ports[std::size_t(kind)][index];
        any = true;
      }
    out += any ? "\n" : " no ports\n";
  }
  out += "\n";
}

}  // namespace

std::string objectReference() {
  const ObjectRegistry& registry = builtInObjects();
  Engine engine(registry);
  std::string out =
      "# The built-in objects\n\n"
      "Made by `build/tools/vek-object-reference` from the object registry: per family its "
      "source file, per object its help text and each variant that \"_UP\" and \"_DWN\" reach "
      "(the route from the object as \"_newobj=\" makes it) with its ports and their "
      "descriptions (what \"_inf\" answers). Do not edit: regenerate it.\n\n";
  for (const ObjectFamily& family : registry.families()) {
    out += "## " + familyName(family.source) + "\n\nDefined in `" + std::string(sourceFile(family.source)) +
           "`.\n\n";
    for (const ObjectRow& row : family) appendObject(out, engine, row);
  }
  return out;
}

}  // namespace vek

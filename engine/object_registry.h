#pragma once
// Construction of objects by name. Each object family file ends with a table of rows
// {name, factory, node kind, roles}; the registry searches the families in a fixed order, so the
// first match wins. The engine learns everything it treats specially about an object from its
// row, never from its name.
#include <memory>
#include <span>
#include <string_view>

#include "engine/node_record.h"
#include "engine/patch_object.h"

namespace vek {

class ObjectHost;

// What a factory gets: objects that call back into the engine keep their host and their id.
struct ObjectContext {
  ObjectHost& host;
  ObjectId id;
  std::string_view name;
};

using ObjectFactory = std::unique_ptr<PatchObject> (*)(const ObjectContext&);

// What the engine does with an object besides computing it and propagating its values.
enum ObjectRole : uint8_t {
  kNoRole = 0,
  kDeviceRole = 1 << 0,        // opened and closed with processing, polled by the clock thread
  kPolledRole = 1 << 1,        // polled by the control thread in every cycle
  kSummingRole = 1 << 2,       // the hidden two-input adder for signals meeting at one input
  kStreamInputRole = 1 << 3,   // takes a callback stream's input channels (at most one)
  kStreamOutputRole = 1 << 4,  // fills a callback stream's output channels (at most one)
  kStreamExtraRole = 1 << 5,   // fills the output channels after those of the stream output
  // Its inputs start file, device or network work, which must not run on the audio thread: a
  // value sent to it from inside a block reaches it at the control thread's next cycle.
  kOffAudioInputsRole = 1 << 6,
};

struct ObjectRow {
  std::string_view name;
  ObjectFactory make;
  uint16_t kind = kOrdinaryNode;  // the NodeKind the object's record gets
  uint8_t roles = kNoRole;
};

// One family's rows, and the file that defines them (the object reference names it). A family
// file ends with
//   extern constinit const ObjectFamily kNameObjects{kRows, __FILE__};
// (constinit: the list of families copies it while the process starts).
struct ObjectFamily {
  constexpr ObjectFamily(std::span<const ObjectRow> familyRows, std::string_view file = {})
      : rows(familyRows), source(file) {}
  const ObjectRow* begin() const { return rows.data(); }
  const ObjectRow* end() const { return rows.data() + rows.size(); }

  std::span<const ObjectRow> rows;
  std::string_view source;
};

// The families an engine builds objects from, in lookup order. The process's list of built-in
// families is assembled above the engine (host/object_library.h).
class ObjectRegistry {
 public:
  explicit ObjectRegistry(std::span<const ObjectFamily> families) : families_(families) {}

  // Null when no row has that name.
  const ObjectRow* find(std::string_view name) const;
  // The first row with all of `roles`, or null.
  const ObjectRow* withRole(uint8_t roles) const;
  std::span<const ObjectFamily> families() const { return families_; }

 private:
  std::span<const ObjectFamily> families_;
};

// Objects of plug-in libraries, tried when no built-in name matched.
class PluginLookup {
 public:
  virtual ~PluginLookup() = default;
  // Null when there is no plug-in of that name; `kind` receives the NodeKind to give it.
  virtual std::unique_ptr<PatchObject> make(std::string_view name, std::string_view basePath,
                                            const ObjectContext& context, uint16_t& kind) = 0;
  // Destroys an object that make returned with kind 64: a library may have to free its own
  // objects. Command thread, engine threads resumed.
  virtual void destroy(PatchObject* object) { delete object; }
};

// The plug-in layer installs its lookup at start-up; until then no plug-in is found.
void installPluginLookup(PluginLookup* lookup);
PluginLookup& pluginLookup();

// A helper for family tables: a factory for a type constructed from the context or nothing.
template <class T>
std::unique_ptr<PatchObject> make(const ObjectContext& context) {
  if constexpr (requires { T(context); })
    return std::make_unique<T>(context);
  else
    return std::make_unique<T>();
}

}  // namespace vek

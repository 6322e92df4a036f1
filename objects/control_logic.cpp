// The control logic and widget objects, in the registry's lookup order.
#include <memory>

#include "engine/object_registry.h"
#include "objects/editor_events.h"
#include "objects/routing.h"
#include "objects/time_objects.h"
#include "objects/widgets.h"

namespace vek {

namespace {

// The kind is a template argument, so each row of the table names a creator with the same
// signature and needs no argument of its own. The widget also gets the object's id from the
// context.
template <WidgetValue::Kind kind>
std::unique_ptr<PatchObject> makeWidget(const ObjectContext& context) {
  return std::make_unique<WidgetValue>(context.id, kind);
}

// Unlike the widgets, an event source is built from its event alone, so the context goes unused.
template <EditorEventSource::Event event>
std::unique_ptr<PatchObject> makeEventSource(const ObjectContext&) {
  return std::make_unique<EditorEventSource>(event);
}

std::unique_ptr<PatchObject> makeChat(const ObjectContext& context) {
  return std::make_unique<VekChat>(context.id);
}

using Kind = WidgetValue::Kind;
using Event = EditorEventSource::Event;

// The widget names other than constant share one creator, so a button, a fader and a comment are
// built alike apart from their id. A row that sets the polled role must spell out the node field
// before it, even where that is the ordinary one.
constexpr ObjectRow kRows[] = {
    {"button", makeWidget<Kind::Variable>},
    {"numberField", makeWidget<Kind::Variable>},
    {"fader", makeWidget<Kind::Variable>},
    {"constant", makeWidget<Kind::Constant>},
    {"comment", makeWidget<Kind::Variable>},
    {"horizontalFader", makeWidget<Kind::Variable>},
    {"checkBox", makeWidget<Kind::Variable>},
    {"mouseMoved", makeEventSource<Event::MouseMoved>, kOrdinaryNode, kPolledRole},
    {"mousePressed", makeEventSource<Event::MousePressed>, kOrdinaryNode, kPolledRole},
    {"keyPressed", makeEventSource<Event::KeyPressed>, kOrdinaryNode, kPolledRole},
    {"keyReleased", makeEventSource<Event::KeyReleased>, kOrdinaryNode, kPolledRole},
    {"vekChat", makeChat, kOrdinaryNode, kPolledRole},
    {"float", make<FloatHold>},
    {"keyboard", make<KeyboardSource>, kOrdinaryNode, kPolledRole},
    {"order", make<Order>},
    {"switch", make<Switch>},
    {"gate", make<Gate>},
    {"timer", make<Timer>, kOrdinaryNode, kPolledRole},
    {"localtime", make<LocalTime>},
    {"itime", make<ITime>},
    {"autoStart", make<AutoStart>},
};

}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kControlLogicObjects{kRows, __FILE__};

}  // namespace vek

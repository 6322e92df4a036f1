/*
 * Makes up random but mostly plausible command sequences, guided by a small model of the engine's
 * state. next() hands out the steps queued by the constructor first, then a drawn number of random
 * ones, then perhaps "(exit)". The caller runs each step and passes its reply to observe(), which
 * updates the live objects and the load, rate and JACK state that later draws consult. A sequence
 * therefore depends on the replies as well as on the seed, and repeats from the seed only while
 * the engine answers alike. toLine() and fromLine() carry steps to and from replay files.
 */
#include "tools/fuzz/sequence_generator.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "engine/object_registry.h"
#include "host/object_library.h"

namespace vek::fuzz {

namespace {

// The trailing space belongs to the prefix, so that what follows it can be parsed or copied as it
// stands.
constexpr const char* kSleep = "#sleep ";
constexpr const char* kJack = "#jack ";
// Limits random creation only: planMacro() queues far more objects, after which randomStep()
// creates none until enough are gone.
constexpr int kMaxObjects = 48;

// Texts objects understand, with small table sizes, and texts they do not; the table
// definitions and queries come first.
constexpr int kTableTexts = 20;
// The order counts: objectText() takes the first kTableTexts entries, up to "getreset", as the
// table texts. A new table text goes into that part and raises the constant with it.
constexpr const char* kObjectTexts[] = {
    "set harm 16 1 0.5 0.25",
    "harm 32 1 0.5",
    "set random 8",
    "set data 4 1 2 3 4",
    "set lineseg 16 0 8 1",
    "set expseg 16 1 8 2",
    "set step 8 1 2",
    "set window 16 2",
    "set polynomial 8 -1 1 0 1",
    "set spline 16 0 8 1",
    "set cubicseg 16 0 8 1 8 0",
    "set harm 0",
    "set data -3 1",
    "set harm 99999999999 1",
    "getsize",
    "get",
    "getpos 3",
    "getpos -1",
    "getmult 2 0 1",
    "getreset",
    "0.5",
    "440",
    "bang",
    "reset",
    "open fuzz.wav",
    "start",
    "stop",
    "record",
    "",
    "1 2 3",
    "nonsense words",
};

// Repeated entries act as weights: 48000 comes up three times in nine. setRate() ignores 0 and -1,
// as they are not positive.
constexpr int kRates[] = {48000, 48000, 48000, 44100, 22050, 96000, 0, -1, 7};
constexpr int kBlockSizes[] = {256, 256, 512, 64, 1024, 3, 5, 20000, 4096, 128};
// controlValue() sends these as unsigned decimal text: 0x3f800000 goes out as 1065353216, the same
// value that planMacro() sends.
constexpr uint32_t kValues[] = {0u,          0x3f800000u, 0x3f000000u, 0xbf800000u,
                                0x43dc0000u, 0x7f800000u, 0xff800000u, 0x7fc00000u,
                                0x7149f2cau, 0x00000001u, 0x4e6e6b28u, 0xc2c80000u};

}  // namespace

// A command is written without a mark of its own, so it must hold no line feed and not begin like
// one of the two prefixes; malformed() takes care of both for its junk.
std::string toLine(const Step& step) {
  switch (step.kind) {
    case Step::Kind::Sleep:
      return kSleep + std::to_string(step.ms);
    case Step::Kind::Jack:
      return kJack + step.text;
    case Step::Kind::Command:
      break;
  }
  return step.text;
}

// "#sleep 200" becomes a pause of 200 ms and "#jack kill" a server step with the text "kill".
// Everything else is a command, an empty line too, since the empty command is one of the inputs
// tried.
Step fromLine(const std::string& line) {
  if (line.rfind(kSleep, 0) == 0)
    return {Step::Kind::Sleep, "", std::atoi(line.c_str() + std::strlen(kSleep))};
  if (line.rfind(kJack, 0) == 0) return {Step::Kind::Jack, line.substr(std::strlen(kJack)), 0};
  return {Step::Kind::Command, line, 0};
}

// The order of the random draws is part of what a seed means: a draw added or moved here or in
// plan() changes each sequence that follows from it.
SequenceGenerator::SequenceGenerator(uint64_t seed, GeneratorOptions options)
    : random_(seed), options_(options) {
  for (const ObjectFamily& family : builtInObjects().families()) {
    for (const ObjectRow& row : family) {
      std::string name(row.name);
      names_.push_back(name);
      // One of these roles is enough. Such a name stays in names_ as well, so devices also turn up
      // in ordinary draws.
      if (row.roles & (kDeviceRole | kStreamInputRole | kStreamOutputRole | kStreamExtraRole))
        deviceNames_.push_back(name);
      if (row.kind == kTableNode) tableNames_.push_back(name);
    }
  }
  // Gives 20 to 199 random steps; the queued steps from plan() come on top and are not counted.
  remaining_ = 20 + pick(180);
  plan();
}

// Devices are looked up first, so a name in both lists counts as a device. A name in neither list,
// such as a malformed one kept by observe(), is Other.
SequenceGenerator::Family SequenceGenerator::familyOf(const std::string& name) const {
  auto in = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (in(deviceNames_)) return Family::Device;
  if (in(tableNames_)) return Family::Table;
  return Family::Other;
}

void SequenceGenerator::plan() {
  // Must be the first step: the runner starts the engine at the first command, and the server has
  // to be up by then.
  if (options_.jack) queued_.push_back({Step::Kind::Jack, "start", 0});
  if (chance(0.6)) planPreamble();
  if (chance(0.06)) planMacro();
}

// A patch that plays: through JACK (port 0 at the server's rate and period) or through the
// ALSA PCMs of the test HOME.
void SequenceGenerator::planPreamble() {
  const bool throughJack = options_.jack && chance(0.6);
  if (throughJack) {
    queued_.push_back(command("_setsamplerate 48000"));
    queued_.push_back(command("_setbuffersize 256"));
  }
  // A fresh engine gives ids from 0 in the order of creation.
  int nextId = 0;
  // Returns the id the engine is expected to give, because the whole patch is queued before any
  // reply exists. With audioIn created first, audioOut, oscil and + are 1, 2 and 3; without it
  // they are 0, 1 and 2.
  auto create = [&](const char* name) {
    queued_.push_back(command(std::string("_newobj=") + name));
    return std::to_string(nextId++);
  };
  if (chance(0.3)) create("audioIn");
  const std::string out = create("audioOut"), osc = create("oscil"), adder = create("+");
  // Draws ports 1 to 6, leaving out port 0, which stands for JACK.
  if (!throughJack)
    queued_.push_back(command(out + ",text:setport " + std::to_string(1 + pick(6))));
  queued_.push_back(command("_newwire=" + osc + ",30," + adder + ",10"));
  queued_.push_back(command("_newwire=" + adder + ",30," + out + ",10"));
  // A load that ends while a stream plays changes the block size under its callback.
  if (chance(0.5)) queued_.push_back(command("_loadon"));
  queued_.push_back(command("_open"));
  // Takes the server away 100 to 499 ms after "_open", also when the patch itself plays through
  // ALSA.
  if (options_.jack && chance(0.25)) {
    queued_.push_back({Step::Kind::Sleep, "", 100 + pick(400)});
    queued_.push_back({Step::Kind::Jack, chance(0.5) ? "kill" : "term", 0});
  }
}

// Shapes that load the control thread, each started by one value: a long chain of int
// objects, or a ring in which every int object feeds the next five. And a load during which
// processing starts and stops while objects are being wired.
void SequenceGenerator::planMacro() {
  switch (pick(3)) {
    case 0: {
      const int count = 3000;
      for (int k = 0; k < count; ++k)
        queued_.push_back(command("_newobj=int"));
      // Stops one short of the end, as the last object has no successor: 3000 objects get 2999
      // wires.
      for (int k = 0; k + 1 < count; ++k)
        queued_.push_back(
            command("_newwire=" + std::to_string(k) + ",40," + std::to_string(k + 1) + ",20"));
      queued_.push_back(command("_kon=0,1065353216,0"));
      break;
    }
    case 1: {
      const int count = 10;
      for (int k = 0; k < count; ++k)
        queued_.push_back(command("_newobj=int"));
      // The modulo closes the ring: object 8 feeds 9, 0, 1, 2 and 3. That makes 50 wires in all.
      for (int k = 0; k < count; ++k)
        for (int d = 1; d <= 5; ++d)
          queued_.push_back(command("_newwire=" + std::to_string(k) + ",40," +
                                    std::to_string((k + d) % count) + ",20"));
      queued_.push_back(command("_kon=0,1065353216,0"));
      break;
    }
    default:
      for (const char* c : {"_loadon", "_open", "_close", "_newobj=float", "_newobj=keyPressed",
                            "_newwire=2,40,1,20"})
        queued_.push_back(command(c));
      queued_.push_back({Step::Kind::Sleep, "", 200});
      queued_.push_back(command("_delobj=2"));
      break;
  }
  queued_.push_back(command("_geterror"));
}

// Queued steps leave remaining_ untouched. finished_ is set before the closing draw, so that the
// call after "(exit)" yields nothing.
std::optional<Step> SequenceGenerator::next() {
  if (finished_) return std::nullopt;
  if (!queued_.empty()) {
    Step s = queued_.front();
    queued_.erase(queued_.begin());
    return s;
  }
  if (remaining_-- > 0) return randomStep();
  finished_ = true;
  // Most sequences end with the channel closing, some with "(exit)".
  if (chance(0.15)) return command("(exit)");
  return std::nullopt;
}

// Objects are added and deleted only when the reply confirms it, whereas load, open, close and
// rate follow the command alone, whatever was answered. The model can therefore drift from the
// engine, which costs plausibility but nothing else.
void SequenceGenerator::observe(const Step& step, const std::string& reply) {
  if (step.kind == Step::Kind::Jack) {
    jackUp_ = step.text == "start";
    return;
  }
  if (step.kind != Step::Kind::Command) return;
  const std::string& c = step.text;
  if (c.rfind("_newobj=", 0) == 0 && reply.rfind("ok:", 0) == 0) {
    // "ok:12" gives id 12; a negative id means there is no object to remember.
    const int id = std::atoi(reply.c_str() + 3);
    if (id >= 0) objects_.push_back({id, c.substr(8)});
  } else if (c.rfind("_newobb", 0) == 0 && reply.rfind("ok:", 0) == 0 && reply.size() > 8) {
    // The name follows the seven characters of "_newobb" and two step characters, hence offset 9.
    // The min() keeps substr() from throwing on the bare "_newobb" that malformed() can send.
    objects_.push_back(
        {std::atoi(reply.c_str() + 8), c.substr(std::min<std::size_t>(9, c.size()))});
  } else if (c.rfind("_delobj=", 0) == 0 && reply == "ok") {
    const int id = std::atoi(c.c_str() + 8);
    std::erase_if(objects_, [&](const Live& o) { return o.id == id; });
  } else if (c == "_cleanAll") {
    objects_.clear();
  } else if (c == "_loadon") {
    loading_ = true;
  } else if (c == "_loadoff") {
    // The end of a load sets the rate back to 44100, which stops processing when it changes.
    if (loading_) setRate(44100);
    loading_ = false;
  } else if (c == "_open") {
    processing_ = true;
  } else if (c == "_close") {
    processing_ = false;
  } else if (c.rfind("_setsamplerate ", 0) == 0) {
    setRate(std::atoi(c.c_str() + 15));
  } else if (c == "(exit)") {
    finished_ = true;
  }
}

// A new rate stops processing; an unchanged or invalid one changes nothing.
void SequenceGenerator::setRate(int rate) {
  if (rate <= 0 || rate == sampleRate_) return;
  sampleRate_ = rate;
  processing_ = false;
}

// Without live objects, and otherwise once in twenty, draws from -2 to 57, so that negative and
// unknown ids are tried too.
int SequenceGenerator::someId() {
  if (objects_.empty() || chance(0.05)) return pick(60) - 2;
  return any(objects_).id;
}

// The pointer leads into objects_ and holds only until observe() next changes that list.
const SequenceGenerator::Live* SequenceGenerator::someObject() {
  return objects_.empty() ? nullptr : &any(objects_);
}

// The 24 cases are weights. A case that cannot serve now, such as creation at the object limit or
// a text with no object alive, breaks out of the switch and draws again, so a step always comes
// back.
Step SequenceGenerator::randomStep() {
  for (;;) {
    switch (pick(24)) {
      case 0:
      case 1:
      case 2:
        if (objects_.size() < kMaxObjects) return command(newObject());
        break;
      case 3:
        if (objects_.size() < kMaxObjects) {
          const std::string& name = any(names_);
          // The first character is one of '>', '?', '@' and 'A', the second one of the first
          // three.
          std::string steps{char('>' + pick(4)), char('>' + pick(3))};
          return command("_newobb" + steps + name);
        }
        break;
      case 4:
      case 5:
      case 6:
        return command(wire("_newwire="));
      case 7:
        return command(wire("_delwire="));
      case 8:
        return command("_kin=" + std::to_string(someId()) + "," + controlValue());
      case 9:
        return command("_kon=" + std::to_string(someId()) + "," + controlValue() + "," +
                       std::to_string(pick(12) - 1));
      case 10:
      case 11:
        if (const Live* o = someObject()) {
          const bool step = chance(0.4);
          if (familyOf(o->name) == Family::Device && !step)
            return command(std::to_string(o->id) + ",text:" + deviceText());
          return command(std::to_string(o->id) + ",text:" +
                         (step ? (chance(0.5) ? "_UP" : "_DWN")
                               : objectText(familyOf(o->name) == Family::Table)));
        }
        break;
      case 12:
        switch (pick(4)) {
          case 0:
            return command(std::to_string(someId()) + ",help");
          case 1:
            return command("_specs=" + std::to_string(someId()));
          case 2:
            return command("_inf " + std::to_string(someId()) + " " + std::to_string(pick(4)) +
                           " " + std::to_string(pick(4)));
          default:
            return command(std::string("_x") + (chance(0.5) ? "dversion" : "dstats"));
        }
      case 13:
        return command("_delobj=" + std::to_string(someId()));
      case 14: {
        // An open load is ended more often than not, so that loads stay short, yet "_loadoff" also
        // comes without a load before it.
        const bool off = chance(loading_ ? 0.7 : 0.4);
        return command(off ? "_loadoff" : "_loadon");
      }
      case 15:
        return command("_open");
      case 16:
        return command("_close");
      case 17:
        switch (pick(3)) {
          case 0:
            return command("_setsamplerate " + std::to_string(kRates[pick(std::size(kRates))]));
          case 1:
            return command("_setbuffersize " +
                           std::to_string(kBlockSizes[pick(std::size(kBlockSizes))]));
          default:
            return command("_setinterqual " + std::to_string(pick(4)));
        }
        break;
      case 18:
      case 19:
        return command(chance(0.5) ? "_geterror" : "_getkouts");
      case 20:
        // About one draw in 120, so that patches have time to grow.
        if (chance(0.2)) return command("_cleanAll");
        break;
      case 21:
        return command(malformed());
      case 22:
      case 23:
        // About one draw in 400 touches the server. jackUp_ decides the direction, so a running
        // server is stopped and a stopped one started.
        if (options_.jack && chance(0.03))
          return {Step::Kind::Jack, jackUp_ ? (chance(0.5) ? "kill" : "term") : "start", 0};
        return {Step::Kind::Sleep, "", chance(0.9) ? 1 + pick(40) : 100 + pick(400)};
    }
  }
}

std::string SequenceGenerator::newObject() {
  if (chance(0.02)) return "_newobj=nr";
  if (chance(0.02)) return "_newobj=nosuchobject";
  std::string name = chance(0.06) ? any(deviceNames_) : any(names_);
  return "_newobj=" + name;
}

// Mostly outputs to inputs of the same kind, with small port numbers; sometimes anything.
std::string SequenceGenerator::wire(const char* command) {
  int from = someId(), to = someId();
  const bool audio = chance(0.5);
  // An audio wire mostly runs from port 30 or 31 to 10 or 11, a control wire from 40 or 41 to 20
  // or 21. The two overrides below draw 0 to 59 and may mix the kinds.
  int fromPort = (audio ? 30 : 40) + (chance(0.8) ? pick(2) : pick(10));
  int toPort = (audio ? 10 : 20) + (chance(0.8) ? pick(2) : pick(10));
  if (chance(0.05)) fromPort = pick(60);
  if (chance(0.05)) toPort = pick(60);
  return std::string(command) + std::to_string(from) + "," + std::to_string(fromPort) + "," +
         std::to_string(to) + "," + std::to_string(toPort);
}

// Table objects mostly get table definitions, the first entries of the list.
std::string SequenceGenerator::objectText(bool table) {
  // The remaining fifth draws from the whole list, which again holds the 20 table texts among its
  // 31, so a table gets one of them about 93 times in 100.
  return kObjectTexts[pick(table && chance(0.8) ? kTableTexts : int(std::size(kObjectTexts)))];
}

// The ranges reach past both ends on purpose of the draw: ports run from -1 to 7, buffer values
// from -5 to 44.
std::string SequenceGenerator::deviceText() {
  switch (pick(3)) {
    case 0:
      return "setport " + std::to_string(pick(9) - 1);
    case 1:
      return "setbuf " + std::to_string(pick(50) - 5);
    default:
      return "getname " + std::to_string(pick(9) - 1);
  }
}

std::string SequenceGenerator::controlValue() {
  if (chance(0.8)) return std::to_string(kValues[pick(std::size(kValues))]);
  // Needs 64 bits: the result runs from -2147483648 to 4294967295, covering both the signed and
  // the unsigned 32-bit range.
  return std::to_string(int64_t(random_() % 0x100000000ull) - (chance(0.5) ? 0x80000000ll : 0));
}

std::string SequenceGenerator::malformed() {
  static const char* const kBroken[] = {
      "",
      "_",
      "_newobj=",
      "_newwire=1",
      "_newwire=a,b,c,d",
      "_kin=",
      "_kin=3",
      "_kon=1,2",
      "_kon=0,1,-1",
      "_kon=0,1,10",
      "_delobj=",
      "_delobj=-1",
      "_delobj=99999",
      "_specs=",
      "_inf",
      "_inf 1",
      "1",
      "1,",
      "1,tex",
      "99999,text:x",
      "-5,help",
      "_setsamplerate",
      "_setsamplerate -48000",
      "_setbuffersize 999999999999",
      "_delwire=0,0,0,0",
      "_newobb",
      "_newobbGG+",
      "_xdnosuchword",
      "_pr 1 2",
      "_prx 3",
      "_vstdir",
      "_help",
      "_Vekd /tmp",
      "_loadonx",
      "(exit",
  };
  switch (pick(4)) {
    case 0: {
      std::string junk;
      // n is drawn once, before the loop, and is at least 1, so junk[0] below exists. The
      // characters run from space to '~'.
      for (int k = 0, n = 1 + pick(60); k < n; ++k)
        junk += char(32 + pick(95));
      if (junk[0] == '#') junk[0] = ' ';  // '#' begins the replay file's own lines
      return junk;
    }
    case 1: {
      std::string junk;
      for (int k = 0, n = 1 + pick(30); k < n; ++k)
        junk += char(1 + pick(255));  // anything but NUL and line feeds
      // A line feed would split the command into two steps when the replay file is read back.
      std::replace(junk.begin(), junk.end(), '\n', ' ');
      if (junk[0] == '#') junk[0] = ' ';
      return junk;
    }
    case 2: {
      // As long as a record allows, to the interpreter or to an object.
      const bool toObject = chance(0.5);
      // With "_xd" the text has 1993 to 2032 characters, which stays below the 2047 at which the
      // runner cuts a command.
      return (toObject ? std::to_string(someId()) + ",text:" : "_xd") +
             std::string(1990 + pick(40), 'x');
    }
    default: {
      const std::string broken = kBroken[pick(std::size(kBroken))];
      return broken;
    }
  }
}

}  // namespace vek::fuzz

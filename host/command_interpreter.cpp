/*
 * Turns the text requests of the editor channel into engine calls and writes the answers back into
 * the same buffer. conversate looks a request up in the command table and runs the handler with a
 * Reply; what matches no entry goes to objectCommand as text for a single object. Handlers report
 * trouble by throwing, and conversate turns that into an error text, so a failed command does not
 * end the serving loop. While an object is in use the command thread claims it or holds the
 * engine, and wire and port changes are passed on to the engine.
 */
#include "host/command_interpreter.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "audio/device_list.h"
#include "engine/callback_stream.h"
#include "engine/editor_update_queue.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/numeric.h"
#include "engine/presets.h"
#include "periph/video.h"
#include "periph/video_helper.h"
#include "platform/thread.h"

namespace vek {

namespace {

constexpr std::size_t kMaxReply = kChannelRecordSize - 1;  // the reply and its NUL fit a record
// Object answers of this length or more are not cut but stop the engine; see the end of
// objectCommand.
constexpr std::size_t kTooLong = 2047;

// The attribute lets the compiler check the arguments against the format string.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 2047 characters is cut by vsnprintf, so callers keep long insertions short.
std::string formatted(const char* format, ...) {
  char text[kChannelRecordSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// On the console a line feed ends the answer, so line breaks inside a text travel as form feeds.
void lineFeedsToFormFeeds(std::string& text) {
  std::replace(text.begin(), text.end(), '\n', '\f');
}

// One character per count: 0 is '>', 2 is '@', 9 is 'G'. Larger counts also show as 'G'.
char countCharacter(int count) {
  return char('>' + std::clamp(count, 0, 9));
}

// A setting's integer, saturated to the int range instead of cut to its low 32 bits.
int settingValue(std::string_view text) {
  return int(std::clamp<int64_t>(readInteger(text), INT32_MIN, INT32_MAX));
}

// An object id at the start of `text`; -1 (no object) when out of range.
int readId(std::string_view text, std::size_t* end = nullptr) {
  return readIndex(text, kMaxObjects, end);
}

// "<a>,<b>,<c>,<d>" of the wire commands (ids and port codes, each -1 when out of range);
// false when one of the three commas is missing.
bool parseFour(std::string_view text, int out[4]) {
  // "3,40,7,21" fills 3, 40, 7 and 21. Only a missing comma fails here; a number out of range is
  // stored as -1 and left to the callee.
  for (int k = 0; k < 4; ++k) {
    out[k] = readIndex(text, kMaxObjects);
    if (k == 3) break;
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    text.remove_prefix(comma + 1);
  }
  return true;
}

// The id at the start of an "<id>,<rest>" command; `rest` is what follows the first comma.
bool splitId(std::string_view text, int& id, std::string_view& rest) {
  // The id is stored even when the comma is missing and the result is false.
  id = readId(text);
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  rest = text.substr(comma + 1);
  return true;
}

// The command thread's claim on one object for the duration of a call; device objects, which
// the command thread never claims, pass through. A brief call (a value, a description) runs just
// below the audio thread's priority while a device plays, so that a block that wants the object
// never waits for it behind normally scheduled threads; a text command, which may read a file
// or compute a table, stays on normal scheduling.
class CommandClaim {
 public:
  enum class Call { brief, textCommand };
  // The priority is raised before the claim, so the thread already runs high when it takes the
  // object. A device node gets neither.
  CommandClaim(Engine& engine, int id, Call call = Call::brief)
      : engine_(engine),
        held_(engine.kindOf(id) != kDeviceNode),
        raised_(held_ && call == Call::brief ? engine.belowAudioPriority() : 0) {
    if (held_) engine_.claim(EngineThread::Command, ObjectId(id));
  }
  ~CommandClaim() { release(); }
  // May be called early and again by the destructor; held_ makes the second call do nothing. The
  // raised priority lasts until the object is destroyed.
  void release() {
    if (held_) engine_.release(EngineThread::Command);
    held_ = false;
  }
  CommandClaim(const CommandClaim&) = delete;
  CommandClaim& operator=(const CommandClaim&) = delete;

 private:
  Engine& engine_;
  // Has to stay declared before raised_, whose initialiser reads it.
  bool held_;
  RaisedPriority raised_;  // ends after the claim
};

// The four port counts of an object, to tell whether a text command changed them.
struct PortSnapshot {
  explicit PortSnapshot(const PatchObject& o)
      : counts{o.audioInCount, o.audioOutCount, o.controlInCount, o.controlOutCount} {}
  bool operator==(const PortSnapshot&) const = default;
  int32_t counts[4];
};

}  // namespace

// What a command answers: an echo (the request stays in the buffer), a text, or an error
// text that reaches the editor with a leading "_".
class CommandInterpreter::Reply {
 public:
  void set(std::string text) {
    text_ = std::move(text);
    echo_ = false;
    error_ = false;
  }
  // Adds the "_" itself, so callers pass the text without it.
  void error(std::string_view text) {
    text_.reserve(text.size() + 1);
    text_.assign(1, '_');
    text_.append(text.data(), text.size());
    echo_ = false;
    error_ = true;
  }
  // Fixes the return value of conversate without touching the text, so on its own it still leaves
  // an echo.
  void setResult(bool result) { result_ = result; }

  bool echo() const { return echo_; }
  bool isError() const { return error_; }
  std::string& text() { return text_; }
  std::optional<bool> result() const { return result_; }

 private:
  std::string text_;
  // A handler that never touches its Reply thereby answers with the request itself.
  bool echo_ = true;
  bool error_ = false;
  std::optional<bool> result_;
};

// The first match wins, so the order matters: "_xdcache reset" stands before "_xdcache ", "_xd"
// after the longer "_xd" commands, and "_" after every other command that starts with an
// underscore. A new command placed behind its catch-all would never run.
const CommandInterpreter::Command CommandInterpreter::kCommands[] = {
    {"_geterror", Match::Exact, &CommandInterpreter::getError},
    {"_getkouts", Match::Exact, &CommandInterpreter::getKouts},
    {"_newobj=", Match::Prefix, &CommandInterpreter::newObject},
    {"_newobb", Match::Prefix, &CommandInterpreter::newObjectStepped},
    {"_inf ", Match::Prefix, &CommandInterpreter::portInfo},
    {"_kin=", Match::Prefix, &CommandInterpreter::kin},
    {"_delobj=", Match::Prefix, &CommandInterpreter::deleteObject},
    {"_newwire=", Match::Prefix, &CommandInterpreter::newWire},
    {"_delwire=", Match::Prefix, &CommandInterpreter::deleteWire},
    {"_loadon", Match::Exact, &CommandInterpreter::loadOn},
    {"_loadoff", Match::Exact, &CommandInterpreter::loadOff},
    {"_pr ", Match::Prefix, &CommandInterpreter::presetRecall},
    {"_prx ", Match::Prefix, &CommandInterpreter::presetExists},
    {"_setsamplerate ", Match::Prefix, &CommandInterpreter::setSampleRate},
    {"_setbuffersize ", Match::Prefix, &CommandInterpreter::setBufferSize},
    {"_setinterqual ", Match::Prefix, &CommandInterpreter::setInterQual},
    {"_kon=", Match::Prefix, &CommandInterpreter::kon},
    {"_cleanAll", Match::Exact, &CommandInterpreter::cleanAll},
    {"_xdcache reset", Match::Exact, &CommandInterpreter::cacheReset},
    {"_xdcache ", Match::Prefix, &CommandInterpreter::cacheDownload},
    {"_xdversion", Match::Exact, &CommandInterpreter::extraVersion},
    {"_xdgetPatchingError", Match::Exact, &CommandInterpreter::extraPatchingError},
    {"_xdstats", Match::Exact, &CommandInterpreter::extraStats},
    {"_xd", Match::Prefix, &CommandInterpreter::extraUnknown},
    {"_close", Match::Exact, &CommandInterpreter::close},
    {"_open", Match::Exact, &CommandInterpreter::open},
    {"_Vekd ", Match::Prefix, &CommandInterpreter::videoPath},
    {"_specs=", Match::Prefix, &CommandInterpreter::specs},
    {"_help", Match::Exact, &CommandInterpreter::echo},
    {"_vstdir", Match::Exact, &CommandInterpreter::vstDirectory},
    {"_", Match::Prefix, &CommandInterpreter::unknown},
    {"(exit)", Match::Exact, &CommandInterpreter::exit},
};

std::vector<std::string_view> CommandInterpreter::commandPatterns() {
  std::vector<std::string_view> patterns;
  for (const Command& c : kCommands) patterns.push_back(c.pattern);
  return patterns;
}

CommandInterpreter::CommandInterpreter(Engine& engine) : engine_(engine) {
  setSoundFileResolver(&downloads_);
}

CommandInterpreter::~CommandInterpreter() {
  // Withdraws the resolver only while it is still ours; another interpreter may have installed its
  // own since.
  if (&soundFileResolver() == &downloads_) setSoundFileResolver(nullptr);
}

// The buffer needs room for a full record, as the answer overwrites the request in it. Returns
// whether there is an answer text, unless the handler set a result; an echo without a result
// returns false.
bool CommandInterpreter::conversate(char* buffer) {
  // Copied because handlers work on views of the request while the buffer is due to be
  // overwritten.
  const std::string request(buffer, strnlen(buffer, kChannelRecordSize));
  Reply reply;
  try {
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
      bool matches =
          c.match == Match::Exact ? request == c.pattern : request.starts_with(c.pattern);
      if (matches) {
        command = &c;
        break;
      }
    }
    std::string_view view(request);
    // A prefix command sees only what follows its pattern, so "_kin=3,0" passes "3,0"; an exact
    // one gets the whole request.
    if (command)
      (this->*command->handle)(
          view.substr(command->match == Match::Prefix ? command->pattern.size() : 0), reply);
    else
      objectCommand(view, reply);
  } catch (const Failure& f) {
    reply.error(f.text());
  } catch (const char* text) {
    // Objects may throw plain C strings; a null one becomes an error with no text but the "_".
    reply.error(text ? text : "");
  } catch (const std::exception& e) {
    // Out of memory and the like: the command fails, the engine stays usable.
    reply.error(std::string("Error: ") + e.what());
  }
  lastReplyWasError_ = reply.isError();
  // The buffer is left as it came, which is what makes the answer an echo.
  if (reply.echo()) return reply.result().value_or(false);
  std::string& text = reply.text();
  // At most 2047 characters, so the NUL below still falls inside the record.
  const std::size_t n = std::min(text.size(), kMaxReply);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return reply.result().value_or(n > 0);
}

// The views point into tokenized_ and hold only until the next call. The first word is dropped,
// which is why handlers put their command word back in front: "_pr 7,3" yields "7" and "3".
std::vector<std::string_view> CommandInterpreter::tokens(std::string_view request) {
  tokenized_.assign(request);
  // Commas and spaces separate alike, and a run of them counts as one, so no token is empty.
  std::replace(tokenized_.begin(), tokenized_.end(), ',', ' ');
  std::vector<std::string_view> result;
  std::string_view rest(tokenized_);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = std::min(rest.find(' '), rest.size());
    result.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (!result.empty()) result.erase(result.begin());  // the command word
  return result;
}

void CommandInterpreter::getError(std::string_view, Reply& reply) {
  auto message = engine_.messages().pop();
  // An empty queue gives an empty text, for which conversate returns false; otherwise the answer
  // is the message, a comma and its id.
  reply.set(message ? message->text + "," + std::to_string(message->id) : "");
}

void CommandInterpreter::getKouts(std::string_view, Reply& reply) {
  std::string text;
  editorUpdates().drain(text);
  reply.set(std::move(text));
}

void CommandInterpreter::newObject(std::string_view name, Reply& reply) {
  // Any name starting with "nr" switches the clock instead of creating an object, hence the id -1.
  if (name.starts_with("nr")) {
    engine_.useNonRealTimeClock();
    reply.set("ok:-1");
    return;
  }
  reply.set(formatted("ok:%d", int(engine_.createObject(name))));
}

// Creates an object and steps its variant in one request, so the editor gets the final port counts
// with the id.
void CommandInterpreter::newObjectStepped(std::string_view args, Reply& reply) {
  // Both counts use the alphabet of countCharacter: "@?name" means two steps up, one step down and
  // the object "name". Missing characters count as zero steps.
  const int ups = args.size() > 0 ? args[0] - '>' : 0;
  const int downs = args.size() > 1 ? args[1] - '>' : 0;
  std::string_view name = args.substr(std::min<std::size_t>(2, args.size()));
  if (name.starts_with("nr")) {
    engine_.useNonRealTimeClock();
    reply.set("ok:-1");
    return;
  }
  const ObjectId id = engine_.createObject(name);
  PatchObject& object = *engine_.object(id);
  // Steps change port counts, so the engine threads stay held until the counts are clamped and the
  // answer is built.
  EngineHold hold(engine_);
  char step[kObjectTextCapacity];
  for (int k = 0; k < ups + downs; ++k) {
    // Written anew on each round, because the object may have put its answer into the same buffer.
    std::strcpy(step, k < ups ? "_UP" : "_DWN");
    try {
      object.conversate(step);
    } catch (...) {
      // Errors of these steps are ignored.
    }
  }
  // A step may go past the highest port count; unlike in objectCommand, it is cut back here
  // without an error.
  object.audioInCount = std::min(object.audioInCount, kMaxPorts);
  object.audioOutCount = std::min(object.audioOutCount, kMaxPorts);
  object.controlInCount = std::min(object.controlInCount, kMaxPorts);
  object.controlOutCount = std::min(object.controlOutCount, kMaxPorts);
  // Two audio inputs, two audio outputs, one control input and none out on object 12 give "ok:@@?>
  // 12"; the "ov:" form marks a node with a VST editor.
  reply.set(formatted("%s%c%c%c%c %d", engine_.kindOf(id) == kVstEditorNode ? "ov:" : "ok:",
                      countCharacter(object.audioInCount), countCharacter(object.audioOutCount),
                      countCharacter(object.controlInCount), countCharacter(object.controlOutCount),
                      int(id)));
}

void CommandInterpreter::portInfo(std::string_view request, Reply& reply) {
  auto t = tokens(std::string("_inf ") + std::string(request));
  auto number = [&](std::size_t k, int highest) {
    // A token left out counts as 0, so "_inf 4" asks for port 0 of kind 0 on object 4.
    return k < t.size() ? readIndex(t[k], highest) : 0;
  };
  const int id = number(0, kMaxObjects);
  PatchObject* object = engine_.object(id);
  // Returning without a reply echoes the request; the same happens below for a bad kind or index.
  if (!object) return;
  const int kind = number(1, 3), index = number(2, kMaxPorts);
  if (kind < 0 || index < 0) return;  // no such port
  char text[kObjectTextCapacity];
  text[0] = 0;
  {
    CommandClaim claim(engine_, id);
    object->info(text, kind, index);
  }
  std::string result(text, strnlen(text, kMaxReply));
  lineFeedsToFormFeeds(result);
  reply.set(std::move(result));
}

// Sends a value to port 1 of an object, given as "<id>,<value>".
void CommandInterpreter::kin(std::string_view args, Reply& reply) {
  int id;
  std::string_view value;
  if (!splitId(args, id, value)) fail("Error: invalid parsing at kin.");
  PatchObject* object = engine_.object(id);
  if (!object) fail("VekEngine::kinn(): object does not exist.");
  {
    CommandClaim claim(engine_, id);
    // The value travels as the decimal integer of the float's bits: 1065353216 is 1.0.
    object->kin(bitsToFloat(uint32_t(readInt32(value))), 1);
  }
  // Queued whatever kin returned, whereas kon queues only when the object answers true.
  engine_.enqueueControl(ObjectId(id));
  reply.set("ok");
}

// Takes "<id>,<value>,<port>", so "5,1065353216,2" sends 1.0 to port 2 of object 5. Everything is
// parsed before the object is looked up, so a malformed request changes nothing.
void CommandInterpreter::kon(std::string_view args, Reply& reply) {
  int id;
  std::string_view rest;
  if (!splitId(args, id, rest)) fail("Error: invalid parsing at kon.");
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) fail("Error: invalid parsing at kon.");
  // Ports address inputs 0 to 9; anything else would index past an object's inputs.
  const int port = readIndex(rest.substr(comma + 1), kMaxPorts);
  if (port < 0) fail("Error: invalid parsing at kon.");
  PatchObject* object = engine_.object(id);
  if (!object) fail("kon(): object does not exist");
  bool hot;
  {
    CommandClaim claim(engine_, id);
    hot = object->kin(bitsToFloat(uint32_t(readInt32(rest))), int(port));
  }
  if (hot) engine_.enqueueControl(ObjectId(id));
  reply.set("ok");
}

void CommandInterpreter::deleteObject(std::string_view args, Reply& reply) {
  engine_.deleteObject(readId(args));
  reply.set("ok");
}

// The video helper keeps its own links between video objects: it hears of control wires
// between them.
void CommandInterpreter::tellVideoHelper(const int v[4], bool made) {
  // Only wires from codes 40 to 49 into codes 20 to 29 concern the helper, and the input number is
  // the offset from 20: code 23 is input 3.
  if (v[1] < 40 || v[1] > 49 || v[3] < 20 || v[3] > 29) return;
  // The cast gives null both for a missing object and for one that is not a video object, so
  // either ends the matter quietly.
  auto* source = dynamic_cast<VideoObject*>(engine_.object(v[0]));
  auto* destination = dynamic_cast<VideoObject*>(engine_.object(v[2]));
  if (!source || !destination) return;
  if (made)
    videoWireMade(*source, *destination, v[3] - 20);
  else
    videoWireRemoved(*source, *destination, v[3] - 20);
}

void CommandInterpreter::newWire(std::string_view args, Reply& reply) {
  int v[4];
  if (!parseFour(args, v)) fail("Error: invalid parsing of new wire.");
  engine_.newWire(v[0], v[1], v[2], v[3]);
  // Told only after the engine has accepted the wire; when newWire throws, the helper never hears
  // of it.
  tellVideoHelper(v, true);
  reply.set("ok");
}

void CommandInterpreter::deleteWire(std::string_view args, Reply& reply) {
  int v[4];
  if (!parseFour(args, v)) fail("Error: invalid parsing of new wire.");
  engine_.deleteWire(v[0], v[1], v[2], v[3]);
  tellVideoHelper(v, false);
  reply.set("ok");
}

void CommandInterpreter::loadOn(std::string_view, Reply&) {
  engine_.loadOn();
}
void CommandInterpreter::loadOff(std::string_view, Reply&) {
  engine_.loadOff();
}

// The list is named by the handle the engine issued to its presetManager; any other number,
// or the handle of a list that is gone, is refused.
void CommandInterpreter::presetRecall(std::string_view args, Reply& reply) {
  auto t = tokens(std::string("_pr ") + std::string(args));
  if (t.size() < 2) fail("Engine:: preset recall: invalid parsing.");
  const auto handle = PresetHandle(uint64_t(readInteger(t[0])));
  // Success leaves the reply alone, so the request comes back as an echo; only a refusal produces
  // a text.
  if (!engine_.replayPreset(handle, readInteger(t[1]), EngineThread::Command, -1))
    fail("Engine:: preset recall: this preset list does not exist.");
}

void CommandInterpreter::presetExists(std::string_view args, Reply& reply) {
  // The answer is the return value of conversate alone; the buffer keeps the request.
  reply.setResult(engine_.objectExists(readId(args)));
}

void CommandInterpreter::setSampleRate(std::string_view args, Reply& reply) {
  auto t = tokens(std::string("_setsamplerate ") + std::string(args));
  // A missing number is passed on as 0, as in the two settings below; what 0 means is up to the
  // engine.
  engine_.setsamplerate(t.empty() ? 0 : settingValue(t[0]));
  reply.set("");
}

void CommandInterpreter::setBufferSize(std::string_view args, Reply& reply) {
  auto t = tokens(std::string("_setbuffersize ") + std::string(args));
  engine_.requestBlockSize(t.empty() ? 0 : settingValue(t[0]));
  reply.set("");
}

void CommandInterpreter::setInterQual(std::string_view args, Reply&) {
  auto t = tokens(std::string("_setinterqual ") + std::string(args));
  engine_.setinterqual(t.empty() ? 0 : settingValue(t[0]));
}

void CommandInterpreter::cleanAll(std::string_view, Reply&) {
  engine_.deleteAll();
}

void CommandInterpreter::cacheReset(std::string_view, Reply&) {
  downloads_.reset();
}

void CommandInterpreter::cacheDownload(std::string_view url, Reply& reply) {
  reply.set(downloads_.prefetch(url));
}

void CommandInterpreter::extraVersion(std::string_view, Reply& reply) {
  reply.set("145");
}

void CommandInterpreter::extraPatchingError(std::string_view, Reply& reply) {
  reply.set(
      "VekXtra():: warning, getPatchingError is not in use anymore, you can safely remove the "
      "command.");
}

// Builds one line of text in two parts, the block statistics and then the threads' shares.
void CommandInterpreter::extraStats(std::string_view, Reply& reply) {
  EngineStats s = engine_.stats();
  CallbackStream* stream = callbackStream();
  std::string text = formatted(
      "blocks %llu dropouts %llu xruns %ld load mean %.1f%% peak %.1f%% block us median %llu "
      "p99 %llu max %llu",
      static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.dropouts),
      stream ? stream->xruns() : -1L, s.meanLoad, s.peakLoad,
      static_cast<unsigned long long>(s.medianMicros), static_cast<unsigned long long>(s.p99Micros),
      static_cast<unsigned long long>(s.largestMicros));
  // Then the threads computing the blocks and each one's share of their time, audio thread
  // first.
  const int threads = engine_.activeBlockThreads();
  text += formatted(" threads %d shares", threads);
  const std::vector<double> shares = engine_.laneShares();
  // With one thread, or with fewer shares than threads, a single 100.0% is printed; otherwise two
  // threads might read "threads 2 shares 60.0% 40.0%".
  if (threads == 1 || shares.size() < std::size_t(threads))
    text += " 100.0%";
  else
    for (int k = 0; k < threads; ++k)
      text += formatted(" %.1f%%", shares[std::size_t(k)]);
  reply.set(text);
}

void CommandInterpreter::extraUnknown(std::string_view rest, Reply& reply) {
  // Leaves 1983 characters for the word; the fixed words around it take 40, so formatted never
  // cuts off the end of the sentence.
  constexpr std::size_t kRoom = kMaxReply - 64;
  std::string word(rest.substr(0, kRoom));
  reply.set(formatted("VekXtra():: the command '%s' is not found.", word.c_str()));
}

void CommandInterpreter::close(std::string_view, Reply& reply) {
  engine_.stop();
  reply.set("ok");
}

void CommandInterpreter::open(std::string_view, Reply& reply) {
  engine_.start();
  reply.set("ok");
}

void CommandInterpreter::videoPath(std::string_view path, Reply&) {
  videoPath_.assign(path);
  videoHelper().setDirectory(videoPath_);
}

void CommandInterpreter::specs(std::string_view args, Reply& reply) {
  const int id = readId(args);
  const PatchObject* object = engine_.object(id);
  if (!object) fail("Error:: getSpecs: object does not exist.");
  // The counts are read under the claim so that they belong together, and it is given up as soon
  // as they are copied.
  CommandClaim claim(engine_, id);
  const PatchObject& o = *object;
  std::string counts{countCharacter(o.audioInCount), countCharacter(o.audioOutCount),
                     countCharacter(o.controlInCount), countCharacter(o.controlOutCount)};
  claim.release();
  reply.set(std::move(counts));
}

void CommandInterpreter::echo(std::string_view, Reply&) {}

// Gives the first entry of the colon-separated VST_PATH: "/a:/b" yields "/a". The "_" for a
// missing or empty entry is a plain answer, so it does not count as an error.
void CommandInterpreter::vstDirectory(std::string_view, Reply& reply) {
  const char* path = std::getenv("VST_PATH");
  std::string_view first = path ? std::string_view(path) : std::string_view();
  // Without a colon, find returns npos and min turns that into the whole length.
  first = first.substr(0, std::min(first.find(':'), first.size()));
  first = first.substr(0, std::min<std::size_t>(first.size(), 1024));
  reply.set(first.empty() ? std::string("_") : std::string(first));
}

void CommandInterpreter::unknown(std::string_view, Reply& reply) {
  reply.error("VekEngine:: command not found.");
}

// The order matters: the engine stops before the objects are destroyed, so no block is computed
// with an object that is going away. The flag set last makes the serving loops leave without
// writing an answer.
void CommandInterpreter::exit(std::string_view, Reply&) {
  endingProcess();
  videoHelper().exit();
  engine_.stop();
  downloads_.reset();
  engine_.destroyAllObjects();
  exitRequested_ = true;
}

// Handles "<id>,help" and text meant for the object itself. Text may change the object's ports, so
// besides the answer this keeps the port limits and the engine's schedule in order.
void CommandInterpreter::objectCommand(std::string_view request, Reply& reply) {
  const int id = readId(request);
  PatchObject* found = engine_.object(id);
  if (!found) fail("Engine:: conversate error: object not found.");
  std::size_t comma = request.find(',');
  if (comma == std::string_view::npos) fail("Error: invalid parsing of object-specific string.");
  PatchObject& object = *found;
  char text[kObjectTextCapacity];

  if (request.substr(comma, 5) == ",help") {
    text[0] = 0;
    {
      CommandClaim claim(engine_, id);
      object.help(text);
    }
    std::string help(text, strnlen(text, sizeof text - 1));
    // Too long a help text is refused as a whole, not cut to fit the record.
    if (help.size() >= kChannelRecordSize)
      fail("Plugin error: the helptext is too long! System crash is possible.");
    lineFeedsToFormFeeds(help);
    reply.set(std::move(help));
    return;
  }

  // The five characters after the comma are skipped: "7,abcd:_UP" hands "_UP" to object 7. A
  // shorter request gives the object an empty text.
  std::string_view objectText = request.substr(std::min(request.size(), comma + 6));
  objectText.copy(text, objectText.size());
  // string_view::copy adds no NUL, and the object expects a C string.
  text[objectText.size()] = 0;
  const bool step = objectText == "_UP" || objectText == "_DWN";
  std::string result;
  bool portsChanged = false;
  bool refused = false;  // every refused text begins with "_"
  {
    // A variant step changes port counts: the engine threads are held instead of the object
    // being claimed.
    std::optional<EngineHold> hold;
    // Just one of the two optionals is filled, and both live to the end of the block, so the port
    // counts are compared and clamped under the same protection as the call.
    std::optional<CommandClaim> claim;
    if (step)
      hold.emplace(engine_);
    else
      claim.emplace(engine_, id, CommandClaim::Call::textCommand);
    const PortSnapshot before(object);
    bool answered = false;
    // Caught here and not left to conversate, because an object that refuses a text may still have
    // changed its ports, and the checks below have to run then too.
    try {
      answered = object.conversate(text);
    } catch (const Failure& f) {
      reply.error(f.text());
    } catch (const char* t) {
      reply.error(t ? t : "");
    }
    // The reply still counts as an echo when nothing was thrown. An object that returns false then
    // gives an empty answer, not its leftover text.
    result = reply.echo()
                 ? (answered ? std::string(text, strnlen(text, sizeof text - 1)) : std::string())
                 : reply.text();
    refused = reply.isError();
    lineFeedsToFormFeeds(result);
    if (step) {
      static constexpr const char* kTooMany[] = {"Plugin error: number of ains greater than 9!!",
                                                 "Plugin error: number of aouts greater than 9!!",
                                                 "Plugin error: number of kins greater than 9!!",
                                                 "Plugin error: number of kouts greater than 9!!"};
      int32_t* counts[] = {&object.audioInCount, &object.audioOutCount, &object.controlInCount,
                           &object.controlOutCount};
      // A step that reaches 11 audio inputs is cut back to the limit, and the message replaces the
      // object's answer. With several counts too high, the last one names the error.
      for (int k = 0; k < 4; ++k) {
        if (*counts[k] > kMaxPorts) {
          *counts[k] = kMaxPorts;
          result = std::string("_") + kTooMany[k];
          refused = true;
        }
      }
    }
    // Some objects step their variant on any text: the schedule must follow their new ports.
    portsChanged = !step && !(PortSnapshot(object) == before);
  }
  // Called after the claim has ended, and only for text that was not a step.
  if (portsChanged) engine_.portsChanged();
  // Measured after the object's answer is complete: 2047 characters or more stop the engine, and
  // the object's text is dropped for the error.
  if (result.size() >= kTooLong) {
    engine_.stop();
    result =
        "_Plugin error: the conversate() returntext is too long! System crash is possible. Please "
        "close Vek immediately.";
    refused = true;
  }
  if (refused)
    reply.error(std::string_view(result).substr(1));
  else
    reply.set(std::move(result));
}

}  // namespace vek

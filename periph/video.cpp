/*
 * Represents video objects that live in a separate helper, and packs pairs of numbers into
 * messages for them. Each VideoObject asks the helper for an id when it is made, names that id in
 * every later request, and gives it up when destroyed. Values, texts and wires all become text
 * lines passed to videoHelper().request, which puts its answer in the same string. VideoMessage
 * does not talk to the helper: its packed number reaches a video object as an ordinary input
 * value.
 */
#include "periph/video.h"

#include <cmath>
#include <cstdlib>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "periph/video_helper.h"

namespace vek {

namespace {

constexpr std::string_view kVideoIn[] = {"value or packed message for the video object",
                                         "link source (wire from a video object)"};
constexpr std::string_view kVideoOut[] = {"link to another video object (sends no values)"};
// The variants decide which links are possible: a scene has no output and can only receive, the
// one-input kind has no second input and can only be a source, and a filter can be both.
constexpr Variant kScene{{0, 0, 2, 0}, {{{}, {}, kVideoIn, {}}}};
constexpr Variant kOneInput{{0, 0, 1, 1}, {{{}, {}, std::span(kVideoIn, 1), kVideoOut}}};
constexpr Variant kFilter{{0, 0, 2, 1}, {{{}, {}, kVideoIn, kVideoOut}}};

std::string format(const char* pattern, long long a, long long b) {
  // Patterns with one placeholder are fine, since printf functions ignore surplus arguments.
  char text[96];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// Failures of a request that only informs the helper are reported; a destructor cannot.
void tell(std::string line) {
  videoHelper().request(line);
}

}  // namespace

VideoObject::VideoObject(const Variant& variant, std::string_view typeWord, bool linkable)
    : KitObject(variant), linkable_(linkable) {
  useHelp(
      "A video object inside the video helper: a value at an input goes to it, a value "
      "packed by videoMessage with 100 first makes its source; texts are its settings. Wires "
      "between video objects link them.");
  std::string line = "new " + std::string(typeWord);
  // The request overwrites line with the helper's answer, from which the id is read. It must come
  // first, as every later line names that id.
  videoHelper().request(line);
  id_ = std::atoi(line.c_str());
}

VideoObject::~VideoObject() {
  // A Failure leaving a destructor would end the process, so it is dropped here.
  try {
    tell(format("del %lld", id_, 0));
  } catch (const Failure&) {
  }
}

bool VideoObject::kin(float value, int port) {
  // Within 32 bits, the packed value times 256 fits in 64.
  const int64_t n = saturatingInt(value);
  // A low byte of 100 marks a source request. Packing 100 and 3 gives 100 + 4 * 256 = 1124; here
  // 1124 % 256 is 100 and 1124 / 256 - 1 gives back 3. Other numbers are sent above the id: id 5
  // with value 7 becomes 5 + 7 * 256 = 1797.
  if (n >= 0 && n % 256 == 100)
    tell(format("setsource %lld %lld", id_, n / 256 - 1));
  else
    tell(std::to_string(int64_t(id_) + n * 256));
  return false;
}

bool VideoObject::command(std::string_view text, TextOut& reply) {
  std::string line = "setlist " + std::to_string(id_) + " " + std::string(text);
  videoHelper().request(line);
  reply.append(line);
  // An empty answer counts as no reply.
  return !line.empty();
}

// Input 0 carries values, so a wire to it makes no link; the other input does, if both ends are
// linkable.
void videoWireMade(VideoObject& source, VideoObject& destination, int input) {
  if (input != 0 && source.linkable() && destination.linkable())
    tell(format("makelink %lld %lld", source.helperId(), destination.helperId()));
}

void videoWireRemoved(VideoObject& source, VideoObject& destination, int input) {
  if (input != 0 && source.linkable() && destination.linkable())
    tell(format("dellink %lld %lld", source.helperId(), destination.helperId()));
}

// --- videoMessage ----------------------------------------------------------------------------

namespace {
constexpr std::string_view kEncodeIns[] = {"first value (100: make a source)", "second value"};
constexpr std::string_view kEncodeOut[] = {"packed message"};
constexpr std::string_view kDecodeIn[] = {"packed message"};
constexpr std::string_view kDecodeOuts[] = {"first value", "second value"};
enum MessageMode { kEncode, kDecode };
constexpr Variant kMessageVariants[] = {
    {{0, 0, 2, 1}, {{{}, {}, kEncodeIns, kEncodeOut}}, kEncode},
    {{0, 0, 1, 2}, {{{}, {}, kDecodeIn, kDecodeOuts}}, kDecode},
};

int checkedWhole(float v) {
  // Written as a negated test so that NaN is refused too.
  if (!(v >= 0)) fail("videoMessage:: negative value's are not allowed.");
  return saturatingInt(v);
}
}  // namespace

VideoMessage::VideoMessage() : KitObject(kMessageVariants) {
  useHelp(
      "videoMessage: packs a first and a second value into one message for a video object "
      "(first + (second + 1) * 256); _UP unpacks, _DWN packs again.");
}

bool VideoMessage::kin(float value, int port) {
  if (mode() == kEncode) {
    if (port == 0) {
      // The first value is just stored; the second one triggers the message, so the first must
      // arrive before it.
      first_ = checkedWhole(value);
      return false;
    }
    if (port != 1) return false;
    // Worked out in 64 bits, because a large second value times 256 does not fit in 32; the result
    // is then clamped to the int range.
    const int64_t packed = int64_t(first_) + (int64_t(checkedWhole(value)) + 1) * 256;
    message_ = int(std::clamp<int64_t>(packed, INT32_MIN, INT32_MAX));
    return true;
  }
  if (port != 0) return false;
  message_ = saturatingInt(value);
  return true;
}

bool VideoMessage::kout(float* value, int port) {
  if (mode() == kEncode) {
    if (port != 0) return false;
    *value = float(message_);
    return true;
  }
  if (port == 0)
    *value = float(first_);
  else if (port == 1)
    *value = float(message_ / 256);
  else
    return false;
  return true;
}


// --- registry --------------------------------------------------------------------------------

namespace {
// Rows hold a plain factory function, so what differs between the video objects is passed as
// template arguments.
template <const Variant& V, const char* Word, bool Linkable>
std::unique_ptr<PatchObject> makeVideo(const ObjectContext&) {
  return std::make_unique<VideoObject>(V, Word, Linkable);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kSceneWord[] = "scene", kMovieWord[] = "movie", kImageWord[] = "image",
               kTextWord[] = "text", kLayerWord[] = "effectLayer", kFilterWord[] = "effectFilter";

constexpr ObjectRow kRows[] = {
    {"scene", makeVideo<kScene, kSceneWord, true>, kVideoNode, kOffAudioInputsRole},
    {"movie", makeVideo<kOneInput, kMovieWord, true>, kVideoNode, kOffAudioInputsRole},
    {"image", makeVideo<kOneInput, kImageWord, true>, kVideoNode, kOffAudioInputsRole},
    {"text", makeVideo<kOneInput, kTextWord, false>, kVideoNode, kOffAudioInputsRole},
    {"effectLayer", makeVideo<kOneInput, kLayerWord, true>, kVideoNode, kOffAudioInputsRole},
    {"effectFilter", makeVideo<kFilter, kFilterWord, true>, kVideoNode, kOffAudioInputsRole},
    {"videoMessage", make<VideoMessage>, kOrdinaryNode, kOffAudioInputsRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kVideoObjects{kRows, __FILE__};

}  // namespace vek

/*
 * Decodes one OSC packet by recursive descent into a tree of records. parsePacket looks at the
 * first eight bytes to choose between a bundle, whose elements go back through parsePacket one
 * level deeper, and a message, whose arguments are read by type tags or, lacking usable ones,
 * guessed from their bits. A malformed packet throws, so a caller gets a finished tree or none.
 * The accessors then read the records by index and throw when it is out of range.
 */
#include "net/osc_parser.h"

#include <cstring>

#include "engine/failure.h"
#include "net/osc_builder.h"

namespace vek::net {

namespace {

// The casts come before the shifts because a uint8_t promotes to int, where shifting a byte of
// 0x80 or more by 24 would run into the sign bit.
uint32_t wordAt(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool printable(uint8_t c) {
  return c >= 0x20 && c <= 0x7e;
}

// The padded length of the zero-terminated string at p, or 0 when none fits in n bytes with
// zero padding (and, when asked, printable characters only). Never reads past n.
std::size_t validString(const uint8_t* p, std::size_t n, bool printableOnly) {
  std::size_t end = 0;
  while (end < n && p[end] != 0) {
    if (printableOnly && !printable(p[end])) return 0;
    ++end;
  }
  const std::size_t padded = (end + 4) & ~std::size_t(3);
  // end reaches n when no terminator was found. The text "abc" fits in 4 bytes, while "abcd" needs
  // 8 and is turned down when n is 4.
  if (end >= n || padded > n) return 0;
  for (std::size_t i = end + 1; i < padded; ++i)
    if (p[i] != 0) return 0;
  return padded;
}

// An address or other plain string: its padded length, or the failure.
std::size_t alignedString(const uint8_t* p, std::size_t n) {
  std::size_t end = 0;
  while (end < n && p[end] != 0)
    ++end;
  const std::size_t padded = (end + 4) & ~std::size_t(3);
  // An empty message ends here too: n = 0 makes end >= n true, so a zero-length packet or bundle
  // element throws.
  if (end >= n || padded > n) fail("DataAfterAlignedString: Unreasonably long string");
  for (std::size_t i = end + 1; i < padded; ++i)
    if (p[i] != 0) fail("DataAfterAlignedString: Incorrectly padded string.");
  return padded;
}

void needBytes(std::size_t have, std::size_t need) {
  if (have < need) fail("NiceParser:: the type tags announce more argument data than there is.");
}

}  // namespace

// The reference points into args_ and is good only until the next add, which may move the vector's
// storage. The limit counts a bundle's elements as well as a message's arguments.
NiceData::Argument& NiceData::add(OscType type, uint32_t value) {
  if (args_.size() >= kMaxArgs) fail("NiceData: too many arguments, please make MAXARGS bigger.");
  args_.push_back(Argument{type, value, {}, nullptr});
  return args_.back();
}

const NiceData::Argument& NiceData::at(std::size_t index, const char* tooHigh) const {
  if (index >= args_.size()) fail(tooHigh);
  return args_[index];
}

OscType NiceData::getArgumentType(std::size_t index) const {
  return at(index, "NiceParser:: getArgumentType(): this argument number is too high.").type;
}

uint32_t NiceData::getArgument(std::size_t index) const {
  return at(index, "NiceParser:: getArgument(): this argument number is too high.").value;
}

// Reinterprets the stored bits without looking at the type: 0x3f800000 gives 1.0, but an Int
// argument of 1 gives a tiny denormal. Check getArgumentType first.
float NiceData::getFloat(std::size_t index) const {
  const uint32_t bits = getArgument(index);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

const std::string& NiceData::getString(std::size_t index) const {
  return at(index, "NiceParser:: getArgument(): this argument number is too high.").text;
}

const NiceData& NiceData::getElement(std::size_t index) const {
  const auto& argument = at(index, "NiceParser:: getArgument(): this argument number is too high.");
  if (!argument.element) fail("NiceParser:: getArgument(): this argument is not an element.");
  return *argument.element;
}

NiceParser NiceParser::parse(const void* bytes, std::size_t length) {
  NiceParser parser;
  parser.root_ = parsePacket(static_cast<const uint8_t*>(bytes), length, 0);
  return parser;
}

std::unique_ptr<NiceData> NiceParser::parsePacket(const uint8_t* bytes, std::size_t length,
                                                  int depth) {
  if (length % 4 != 0)
    failf("SynthControl packet size (%d) not a multiple of 4 bytes: dropping", int(length));
  auto data = std::make_unique<NiceData>();
  // Eight bytes are compared so that the zero ending the word counts too; "#bundles" goes to
  // parseMessage.
  if (length >= 8 && std::memcmp(bytes, "#bundle", 8) == 0)
    parseBundle(*data, bytes, length, depth);
  else
    parseMessage(*data, bytes, length);
  return data;
}

void NiceParser::parseBundle(NiceData& data, const uint8_t* bytes, std::size_t length, int depth) {
  if (depth >= OscBuilder::kMaxBundleNesting)
    fail("Bundles nested too deeply; change MAX_BUNDLE_NESTING in OpenSoundControl");
  if (length < 16) failf("Bundle message too small (%d bytes) for time tag", int(length));
  data.bundle_ = true;
  data.timeTag_ = uint64_t(wordAt(bytes + 8)) << 32 | wordAt(bytes + 12);
  std::size_t position = 16;
  while (length - position >= 4) {
    const int32_t size = int32_t(wordAt(bytes + position));
    // This cannot wrap, as the loop condition guarantees the 4 bytes of the size word.
    const std::size_t left = length - position - 4;
    if (size % 4 != 0) failf("Bad size count %d in bundle (not a multiple of 4)", size);
    if (size < 0 || std::size_t(size) > left)
      failf("Bad size count %d in bundle (only %d bytes left in entire bundle)", size, int(left));
    auto element = parsePacket(bytes + position + 4, std::size_t(size), depth + 1);
    data.add(OscType::Element).element = std::move(element);
    position += 4 + std::size_t(size);
  }
  // Each step advances by a multiple of 4 and no further than length, itself a multiple of 4, so
  // the loop ends exactly at length.
  if (position != length) fail("This can't happen");
}

void NiceParser::parseMessage(NiceData& data, const uint8_t* bytes, std::size_t length) {
  const std::size_t addressLength = alignedString(bytes, length);
  data.address_.assign(reinterpret_cast<const char*>(bytes));
  const uint8_t* rest = bytes + addressLength;
  const std::size_t restLength = length - addressLength;
  if (restLength == 0) return;
  if (rest[0] == ',' && (restLength < 2 || rest[1] != ',')) {
    // parseTagged returns false only before it has added an argument, so the fallback starts from
    // an empty list and reads the comma text as ordinary data.
    if (!parseTagged(data, rest, restLength)) parseUntagged(data, rest, restLength);
  } else if (rest[0] == ',') {
    parseUntagged(data, rest + 1, restLength - 1);  // ",," escapes a leading comma
  } else {
    parseUntagged(data, rest, restLength);
  }
}

bool NiceParser::parseTagged(NiceData& data, const uint8_t* bytes, std::size_t length) {
  const std::size_t tagLength = validString(bytes, length, true);
  if (tagLength == 0) return false;
  const uint8_t* p = bytes + tagLength;
  std::size_t left = length - tagLength;
  for (const uint8_t* tag = bytes + 1; *tag; ++tag) {
    switch (*tag) {
      case 'i':
      case 'c':
      case 'm':
      case 'r':
      case 'f':
        needBytes(left, 4);
        data.add(*tag == 'f' ? OscType::Float : OscType::Int, wordAt(p));
        p += 4;
        left -= 4;
        break;
      case 'h':
      case 't':
      case 'd':
        needBytes(left, 8);
        data.add(*tag == 'd' ? OscType::Double : OscType::Int64OrTime);
        p += 8;
        left -= 8;
        break;
      case 's':
      case 'S': {
        const std::size_t size = validString(p, left, true);
        if (size == 0) fail("Type tag said this arg is a string but it's not!");
        data.add(OscType::String).text.assign(reinterpret_cast<const char*>(p));
        p += size;
        left -= size;
        break;
      }
      case 'T':
        data.add(OscType::True);
        break;
      case 'F':
        data.add(OscType::False);
        break;
      case 'N':
        data.add(OscType::Nil);
        break;
      case 'I':
        data.add(OscType::Infinitum);
        break;
      default:
        // An unknown tag says nothing of its argument's size, so the place of later arguments is
        // lost: decoding stops, keeping what came before. Returning true keeps the untagged
        // reading from adding the same data again.
        data.add(OscType::Unrecognised, left >= 4 ? wordAt(p) : 0);
        return true;
    }
  }
  return true;
}

void NiceParser::parseUntagged(NiceData& data, const uint8_t* bytes, std::size_t length) {
  std::size_t position = 0;
  while (length - position >= 4) {
    const uint32_t word = wordAt(bytes + position);
    const int32_t asInt = int32_t(word);
    float asFloat;
    std::memcpy(&asFloat, &word, 4);
    // The tests run from integer to float to text, and the first match wins. The word 5 is an Int;
    // 0x3f800000 is 1065353216 as an integer, too big, so it becomes the Float 1.0; "abcd" is
    // about 2.6e20 as a float and falls through to the text test.
    if (asInt >= -1000 && asInt <= 1000000) {
      data.add(OscType::Int, word);
    } else if (asFloat >= -1000.0f && asFloat <= 1000000.0f &&
               (asFloat <= 0.0f || asFloat >= 0.000001f)) {
      data.add(OscType::Float, word);
    } else if (const std::size_t size = validString(bytes + position, length - position, true)) {
      data.add(OscType::String).text.assign(reinterpret_cast<const char*>(bytes + position));
      // size includes the padding and is a multiple of 4, so the next word stays aligned.
      position += size;
      continue;
    } else {
      data.add(OscType::Unrecognised, word);
    }
    position += 4;
  }
}

}  // namespace vek::net

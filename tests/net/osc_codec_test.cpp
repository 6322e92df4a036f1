/*
 * Checks the OSC packet builder, the parser and the stream decoder, both against packets put
 * together byte by byte and against each other. Fixed cases pin down the exact bytes, argument
 * types and failure texts. Random rounds then build packets, read them back, damage them or cut
 * their stream into pieces. The random generators have fixed seeds, so a failing round can be
 * repeated. Builder steps return 0 on success, while the parser reports trouble by throwing a
 * Failure, which parseFailure turns into its text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/failure.h"
#include "net/osc_builder.h"
#include "net/osc_parser.h"
#include "net/osc_stream.h"

namespace vek::net {
namespace {

// Hand-made packets, word by word.
struct Bytes {
  std::vector<uint8_t> b;
  // Appends the highest byte first, as OSC requires: 100 becomes 0, 0, 0, 100. Like the other
  // helpers it returns the object, so that calls can be chained.
  Bytes& word(uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back(uint8_t(w >> shift));
    return *this;
  }
  // Negative numbers keep their two's complement bits, so -4 is written as fffffffc.
  Bytes& i32(int32_t v) { return word(uint32_t(v)); }
  Bytes& f32(float v) {
    uint32_t w;
    // Copies the bits of the float unchanged; 0.5 becomes the word 3f000000.
    std::memcpy(&w, &v, 4);
    return word(w);
  }
  // Adds at least one zero and then fills up to a multiple of four: "/a" takes 4 bytes, and a text
  // of four characters takes 8. The padding counts from the start of the buffer, so the length
  // before the call must itself be a multiple of four.
  Bytes& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    do
      b.push_back(0);
    while (b.size() % 4);
    return *this;
  }
  // Adds no terminator and no padding, which lets a test write texts that break the rules of str.
  Bytes& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The explicit length 8 keeps the zero that belongs to the marker. The time tag is the 64-bit
  // value 1, so the header takes 16 bytes.
  Bytes& bundle() { return raw(std::string("#bundle\0", 8)).word(0).word(1); }
  // The size word counts the element's own bytes and not itself.
  Bytes& element(const Bytes& e) {
    word(uint32_t(e.b.size()));
    b.insert(b.end(), e.b.begin(), e.b.end());
    return *this;
  }
};

// An empty result means that the packet was accepted. Exceptions other than Failure pass through
// and fail the test.
std::string parseFailure(const std::vector<uint8_t>& bytes) {
  try {
    NiceParser::parse(bytes.data(), bytes.size());
  } catch (const Failure& failure) {
    return failure.text();
  }
  return "";
}

TEST(OscBuilder, UntaggedParamBundleIsThePacketOldPeersRead) {
  uint8_t buffer[10000];
  OscBuilder builder(buffer, sizeof buffer, OscTags::Untagged);
  ASSERT_EQ(builder.openBundle(), 0);
  ASSERT_EQ(addParamMessage(builder, 3, 0.5f), 0);
  ASSERT_EQ(builder.closeAllBundles(), 0);
  ASSERT_TRUE(builder.finish());
  // The expected element has no tag string: the address is followed directly by the number and the
  // value.
  const auto expected = Bytes().bundle().element(Bytes().str("/vek/param").i32(3).f32(0.5f)).b;
  // 16 bytes of bundle header, the element's size word (20) and its 20 bytes.
  ASSERT_EQ(builder.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + builder.size()), expected);
}

TEST(OscBuilder, TaggedIsTheDefault) {
  uint8_t buffer[256];
  OscBuilder builder(buffer, sizeof buffer);
  builder.openBundle();
  addParamMessage(builder, 1, 0.75f);
  addParamMessage(builder, 2, 0.25f);
  builder.closeAllBundles();
  ASSERT_TRUE(builder.finish());
  // The tag string ",if" and its zero fill one word, so a tagged message is 24 bytes, four more
  // than the untagged one.
  const auto message = [](int p, float v) {
    return Bytes().str("/vek/param").str(",if").i32(p).f32(v);
  };
  const auto expected = Bytes().bundle().element(message(1, 0.75f)).element(message(2, 0.25f)).b;
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + builder.size()), expected);
}

TEST(OscBuilder, RefusedStepsLeaveThePacketUnchanged) {
  uint8_t buffer[64];
  struct Case {
    const char* what;
    // Brings the builder into the state under test and must succeed. Chained with ||, the calls
    // give 0 only if each of them returned 0.
    std::function<int(OscBuilder&)> prepare;
    // The one step that must be refused, with a non-zero result and the text in `error`.
    std::function<int(OscBuilder&)> step;
    std::string error;
  };
  const Case cases[] = {
      {"close all with none open", [](OscBuilder&) { return 0; },
       [](OscBuilder& b) { return b.closeAllBundles(); },
       "Can't close all bundles; no bundle is open!"},
      {"bundle in a one-message packet",
       [](OscBuilder& b) { return b.beginMessage("/a", "i") || b.addInt(1); },
       [](OscBuilder& b) { return b.openBundle(); },
       "Can't open a bundle inside a one-message packet"},
      {"bundle after the packet is finished",
       [](OscBuilder& b) { return b.openBundle() || b.closeBundle(); },
       [](OscBuilder& b) { return b.openBundle(); }, "Packet is finished; can't open a bundle"},
      {"overflow", [](OscBuilder& b) { return b.openBundle(); },
       [](OscBuilder& b) {
         // In the 64-byte buffer the header and the first tagged element take 16 + 28 = 44 bytes.
         // A second would need 72, so it is refused and || skips the third.
         return addParamMessage(b, 1, 1) || addParamMessage(b, 2, 2) || addParamMessage(b, 3, 3);
       },
       "buffer overflow"},
      {"argument against the tags", [](OscBuilder& b) { return b.beginMessage("/a", "f"); },
       [](OscBuilder& b) { return b.addInt(1); }, "Argument doesn't match the message's type tags"},
      {"address without slash", [](OscBuilder&) { return 0; },
       [](OscBuilder& b) { return b.beginMessage("a", ""); },
       "Message address must be a printable text beginning with /"},
  };
  for (const auto& c : cases) {
    OscBuilder builder(buffer, sizeof buffer);
    ASSERT_EQ(c.prepare(builder), 0) << c.what;
    const std::size_t before = builder.size();
    // Copies what was written before the step, so that a refused step that overwrites earlier
    // bytes is noticed.
    const std::vector<uint8_t> bytes(buffer, buffer + before);
    EXPECT_NE(c.step(builder), 0) << c.what;
    EXPECT_EQ(builder.lastError(), c.error) << c.what;
    // The overflow step adds one whole message before it fails, so the size may grow there. The
    // bytes up to `before` must still be the same.
    if (std::string(c.what) != "overflow") EXPECT_EQ(builder.size(), before) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + before), bytes) << c.what;
  }
}

TEST(OscBuilder, OverflowKeepsEveryWholeMessage) {
  // Room for the header and two untagged elements of 24 bytes, plus 10 bytes that are too few for
  // a third.
  uint8_t buffer[16 + 2 * 24 + 10];
  OscBuilder builder(buffer, sizeof buffer, OscTags::Untagged);
  builder.openBundle();
  EXPECT_EQ(addParamMessage(builder, 0, 1), 0);
  EXPECT_EQ(addParamMessage(builder, 1, 2), 0);
  EXPECT_NE(addParamMessage(builder, 2, 3), 0);
  EXPECT_EQ(builder.lastError(), "buffer overflow");
  // A refused message does not spoil the packet: the bundle can still be closed and finished, and
  // the parser finds the two messages that fitted.
  builder.closeAllBundles();
  ASSERT_TRUE(builder.finish());
  const auto parsed = NiceParser::parse(buffer, builder.size());
  EXPECT_EQ(parsed.root().getArgumentCount(), 2u);
}

TEST(OscBuilder, BundlesNestThirtyTwoDeepAndNoDeeper) {
  std::vector<uint8_t> buffer(4096);
  OscBuilder builder(buffer.data(), buffer.size());
  // These bundles are opened one inside the other and none is closed, so the last one opened is
  // the innermost.
  for (int level = 1; level <= OscBuilder::kMaxBundleNesting; ++level)
    ASSERT_EQ(builder.openBundle(), 0) << level;
  EXPECT_NE(builder.openBundle(), 0);
  EXPECT_EQ(builder.lastError(),
            "Bundles nested too deeply; change MAX_BUNDLE_NESTING in OpenSoundControl");
  // Goes into the innermost bundle, which shows that the refused openBundle left the builder
  // usable.
  addParamMessage(builder, 7, 0.5f);
  ASSERT_EQ(builder.closeAllBundles(), 0);
  ASSERT_TRUE(builder.finish());
  const auto parsed = NiceParser::parse(buffer.data(), builder.size());
  const NiceData* node = &parsed.root();
  // The root is level 1, so one step fewer than the nesting limit leads to the innermost bundle,
  // whose single element is the message.
  for (int level = 1; level < OscBuilder::kMaxBundleNesting; ++level) {
    ASSERT_TRUE(node->isBundle());
    ASSERT_EQ(node->getArgumentCount(), 1u);
    node = &node->getElement(0);
  }
  const NiceData& message = node->getElement(0);
  EXPECT_EQ(message.address(), "/vek/param");
  EXPECT_EQ(message.getInt(0), 7);
  EXPECT_EQ(message.getFloat(1), 0.5f);

  // One level more than the builder allows is refused when read, too.
  Bytes deep;
  // Counting from 0 up to and including the limit makes one bundle more than allowed. It is built
  // from the inside out: level 0 is an empty bundle, and each round wraps the previous result.
  for (int level = 0; level <= OscBuilder::kMaxBundleNesting; ++level) {
    Bytes outer;
    outer.bundle();
    if (level > 0) outer.element(deep);
    deep = outer;
  }
  EXPECT_EQ(parseFailure(deep.b),
            "Bundles nested too deeply; change MAX_BUNDLE_NESTING in OpenSoundControl");
}

TEST(NiceParser, ReadsTaggedAndUntaggedArguments) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // The number of types is also the expected number of arguments.
    std::vector<OscType> types;
    // The raw 32-bit words from getArgument. Strings, 64-bit kinds and kinds without data give 0
    // here.
    std::vector<uint32_t> values;
  };
  const auto bits = [](float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
  };
  // Untagged words are judged by their value. The numbers from -1000 to 1000000 at the ends of the
  // range read as integers. The bits of 0.5, taken as an integer, are 1056964608, far above that
  // range, so they read as a float. 1e-9 passes for neither. An unknown tag such as "b" keeps its
  // raw word and ends the parse, because the length of its data is not known.
  const Case cases[] = {
      {"tagged if",
       Bytes().str("/a").str(",if").i32(3).f32(0.0f).b,
       {OscType::Int, OscType::Float},
       {3, 0}},
      {"untagged 0.0 reads as an integer", Bytes().str("/a").f32(0.0f).b, {OscType::Int}, {0}},
      {"untagged 0.5 reads as a float",
       Bytes().str("/a").f32(0.5f).b,
       {OscType::Float},
       {bits(0.5f)}},
      {"untagged negative float", Bytes().str("/a").f32(-2.5f).b, {OscType::Float}, {bits(-2.5f)}},
      {"untagged integer range ends",
       Bytes().str("/a").i32(-1000).i32(1000000).b,
       {OscType::Int, OscType::Int},
       {uint32_t(-1000), 1000000}},
      {"untagged tiny float is not a float",
       Bytes().str("/a").f32(1e-9f).b,
       {OscType::Unrecognised},
       {bits(1e-9f)}},
      {"untagged string",
       Bytes().str("/a").str("hello").i32(5).b,
       {OscType::String, OscType::Int},
       {0, 5}},
      {"tagged 64-bit kinds skip 8 bytes",
       Bytes().str("/a").str(",hdti").word(1).word(2).word(3).word(4).word(5).word(6).i32(9).b,
       {OscType::Int64OrTime, OscType::Double, OscType::Int64OrTime, OscType::Int},
       {0, 0, 0, 9}},
      {"tagged no-data kinds",
       Bytes().str("/a").str(",TFNIc").i32(65).b,
       {OscType::True, OscType::False, OscType::Nil, OscType::Infinitum, OscType::Int},
       {0, 0, 0, 0, 65}},
      {"unknown tag ends the parse",
       Bytes().str("/a").str(",ibi").i32(1).word(0xdeadbeef).i32(2).b,
       {OscType::Int, OscType::Unrecognised},
       {1, 0xdeadbeef}},
      {"unprintable tag string reads untagged",
       Bytes().str("/a").raw(std::string(",\x01\0\0", 4)).i32(7).b,
       {OscType::Unrecognised, OscType::Int},
       {0x2c010000, 7}},
      {"no arguments", Bytes().str("/vek/param").b, {}, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = NiceParser::parse(c.bytes.data(), c.bytes.size());
    const NiceData& data = parsed.root();
    EXPECT_FALSE(data.isBundle()) << c.what;
    ASSERT_EQ(data.getArgumentCount(), c.types.size()) << c.what;
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(data.getArgumentType(i), c.types[i]) << c.what << " #" << i;
      EXPECT_EQ(data.getArgument(i), c.values[i]) << c.what << " #" << i;
    }
  }
  const auto text = Bytes().str("/a").str(",si").str("word").i32(1).b;
  // The text of a string argument comes from getString, since getArgument gives 0 for it.
  EXPECT_EQ(NiceParser::parse(text.data(), text.size()).root().getString(0), "word");
}

TEST(NiceParser, EveryFailureHasItsText) {
  // Twenty-one untagged integers, 0 to 20, are one more than a message may hold. The packet with
  // twenty below is the largest accepted one.
  std::vector<uint8_t> tooMany = Bytes().str("/a").b;
  for (int i = 0; i < 21; ++i)
    tooMany.insert(tooMany.end(), {0, 0, 0, uint8_t(i)});
  std::vector<uint8_t> twenty = Bytes().str("/a").b;
  for (int i = 0; i < 20; ++i)
    twenty.insert(twenty.end(), {0, 0, 0, uint8_t(i)});
  Bytes shortElement;
  // The size word announces 24 bytes, but address, number and value are only 12 + 4 + 4 = 20.
  shortElement.bundle().word(24).str("/vek/param").i32(1).f32(0.5f);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each packet breaks one rule, so the text tells which check refused it. The sizes in the texts
  // come from the packets: a marker with half a time tag, for example, is 8 + 4 = 12 bytes.
  const Case cases[] = {
      {"10 bytes", std::vector<uint8_t>(10, '/'),
       "SynthControl packet size (10) not a multiple of 4 bytes: dropping"},
      {"bundle without time tag", Bytes().raw(std::string("#bundle\0", 8)).word(0).b,
       "Bundle message too small (12 bytes) for time tag"},
      {"element size not a multiple of 4", Bytes().bundle().word(6).word(0).word(0).b,
       "Bad size count 6 in bundle (not a multiple of 4)"},
      {"element past the end", shortElement.b,
       "Bad size count 24 in bundle (only 20 bytes left in entire bundle)"},
      {"negative element size", Bytes().bundle().i32(-4).word(0).b,
       "Bad size count -4 in bundle (only 4 bytes left in entire bundle)"},
      {"address runs to the end", Bytes().raw("/abc/def").b,
       "DataAfterAlignedString: Unreasonably long string"},
      {"address padding not zero", Bytes().raw(std::string("/a\0x", 4)).b,
       "DataAfterAlignedString: Incorrectly padded string."},
      {"tagged string that isn't",
       Bytes().str("/a").str(",s").raw(std::string("\x01\x02\0\0", 4)).b,
       "Type tag said this arg is a string but it's not!"},
      {"tagged data missing", Bytes().str("/a").str(",ii").i32(1).b,
       "NiceParser:: the type tags announce more argument data than there is."},
      {"21 arguments", tooMany, "NiceData: too many arguments, please make MAXARGS bigger."},
      {"20 arguments", twenty, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseFailure(c.bytes), c.error) << c.what;

  // The message has a single argument, number 0, so number 1 is the first one past the end.
  const auto one = Bytes().str("/a").i32(1).b;
  const auto parsed = NiceParser::parse(one.data(), one.size());
  const auto failureOf = [](auto f) {
    try {
      f();
    } catch (const Failure& failure) {
      return failure.text();
    }
    return std::string();
  };
  EXPECT_EQ(failureOf([&] { parsed.root().getArgument(1); }),
            "NiceParser:: getArgument(): this argument number is too high.");
  EXPECT_EQ(failureOf([&] { parsed.root().getArgumentType(1); }),
            "NiceParser:: getArgumentType(): this argument number is too high.");
  // Argument 0 exists but is an integer and not an element. The text names getArgument although
  // getElement was called.
  EXPECT_EQ(failureOf([&] { parsed.root().getElement(0); }),
            "NiceParser:: getArgument(): this argument is not an element.");
}

TEST(NiceParser, BundlesKeepTheirElementsInOrder) {
  // The first element has no tags and the second has them. The form is found out for each message,
  // so one bundle may mix both.
  const auto bytes = Bytes()
                         .bundle()
                         .element(Bytes().str("/vek/param").i32(2).f32(0.25f))
                         .element(Bytes().str("/vek/param").str(",if").i32(1).f32(0.75f))
                         .b;
  const auto parsed = NiceParser::parse(bytes.data(), bytes.size());
  const NiceData& root = parsed.root();
  ASSERT_TRUE(root.isBundle());
  // The header's two time tag words, 0 and 1, together make the value 1.
  EXPECT_EQ(root.timeTag(), 1u);
  ASSERT_EQ(root.getArgumentCount(), 2u);
  EXPECT_EQ(root.getArgumentType(0), OscType::Element);
  EXPECT_EQ(root.getElement(0).getInt(0), 2);
  EXPECT_EQ(root.getElement(0).getFloat(1), 0.25f);
  EXPECT_EQ(root.getElement(1).getInt(0), 1);
  EXPECT_EQ(root.getElement(1).getFloat(1), 0.75f);
}

// Every packet the builder makes reads back as built, in both forms.
TEST(OscCodec, GeneratedPacketsReadBackAsBuilt) {
  std::mt19937 random(20240611);
  std::vector<uint8_t> buffer(10000);
  for (int round = 0; round < 2000; ++round) {
    const OscTags tags = round % 2 ? OscTags::Tagged : OscTags::Untagged;
    OscBuilder builder(buffer.data(), buffer.size(), tags);
    // From 1 to kMaxArgs messages, as many elements as a bundle may hold when it is read back.
    const int count = int(random() % NiceData::kMaxArgs) + 1;
    std::vector<std::pair<int32_t, float>> params;
    builder.openBundle();
    for (int i = 0; i < count; ++i) {
      // Numbers from 0 to 8 lie in the range that the untagged form reads as integers, which the
      // type check below depends on.
      const int32_t p = int32_t(random() % 9);
      // Values that the untagged heuristic reads as floats: 0.5 .. 1000.
      const float v = 0.5f + float(random() % 2000) * 0.5f;
      ASSERT_EQ(addParamMessage(builder, p, v), 0);
      params.emplace_back(p, v);
    }
    builder.closeAllBundles();
    ASSERT_TRUE(builder.finish());
    const auto parsed = NiceParser::parse(buffer.data(), builder.size());
    // Must stop the test on a mismatch, since the loop below asks for as many elements as were
    // built.
    ASSERT_EQ(parsed.root().getArgumentCount(), params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const NiceData& e = parsed.root().getElement(i);
      EXPECT_EQ(e.address(), "/vek/param");
      ASSERT_EQ(e.getArgumentType(0), OscType::Int);
      ASSERT_EQ(e.getArgumentType(1), OscType::Float);
      EXPECT_EQ(e.getInt(0), params[i].first);
      EXPECT_EQ(e.getFloat(1), params[i].second);
    }
  }
}

// Damaged packets are refused or read, never read out of bounds (the sanitizer build checks).
TEST(OscCodec, DamagedPacketsNeverReadPastTheirEnd) {
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(512);
  for (int round = 0; round < 5000; ++round) {
    OscBuilder builder(buffer.data(), buffer.size(),
                       round % 2 ? OscTags::Tagged : OscTags::Untagged);
    builder.openBundle();
    for (int i = 0; i < 3; ++i)
      addParamMessage(builder, i, 0.5f);
    builder.closeAllBundles();
    builder.finish();
    std::size_t length = builder.size();
    std::vector<uint8_t> damaged(buffer.begin(), buffer.begin() + std::ptrdiff_t(length));
    // Overwrites one to four bytes at random places, which can hit the marker, a size word, an
    // address, the tags or a value.
    for (int flips = int(random() % 4) + 1; flips > 0; --flips)
      damaged[random() % length] = uint8_t(random());
    // About one packet in three is also cut short. The length is rounded down to a multiple of
    // four, 57 to 56 for example, so that the first size check does not refuse it and the deeper
    // checks are reached.
    damaged.resize(random() % 3 == 0 ? (random() % length) & ~std::size_t(3) : length);
    // An exact-size heap copy lets the address sanitizer see any read past the end.
    auto exact = std::make_unique<uint8_t[]>(damaged.size() + 1);
    std::memcpy(exact.get(), damaged.data(), damaged.size());
    // The result is ignored on purpose: a damaged packet may still be readable, and either outcome
    // is fine.
    parseFailure(std::vector<uint8_t>(exact.get(), exact.get() + damaged.size()));
  }
}

TEST(OscStream, FramedPacketsComeOutWholeWhateverThePieces) {
  std::mt19937 random(3);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> stream;
  for (int i = 0; i < 50; ++i) {
    auto p = Bytes().str("/vek/param").str(",if").i32(i).f32(0.5f).b;
    packets.push_back(p);
    const uint32_t n = uint32_t(p.size());
    // The frame is a size word, highest byte first, followed by the packet. Each packet here is 24
    // bytes, so a frame takes 28.
    stream.insert(stream.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    stream.insert(stream.end(), p.begin(), p.end());
  }
  OscStreamDecoder decoder;
  std::size_t fed = 0, seen = 0;
  while (fed < stream.size()) {
    // Pieces of 1 to 70 bytes can split a size word or cover more than two frames, and the last
    // piece is limited to what is left.
    const std::size_t piece = std::min<std::size_t>(random() % 70 + 1, stream.size() - fed);
    decoder.feed(stream.data() + fed, piece);
    fed += piece;
    // One piece can complete several packets, so the decoder is asked until it has none left
    // before more is fed.
    for (auto next = decoder.next(); next != OscStreamDecoder::Next::None; next = decoder.next()) {
      ASSERT_EQ(next, OscStreamDecoder::Next::Packet);
      ASSERT_LT(seen, packets.size());
      EXPECT_EQ(decoder.packet(), packets[seen]);
      ++seen;
    }
  }
  EXPECT_EQ(seen, packets.size());
  // Nothing may remain, as the stream ends exactly with the last frame.
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(OscStream, UnframedAndRefusedDataIsConsumed) {
  OscStreamDecoder decoder(64);
  const auto message = Bytes().str("/a").i32(1).b;
  // Fed without a size word in front: a message that begins with "/" is recognised and comes out
  // as a packet.
  decoder.feed(message.data(), message.size());
  ASSERT_EQ(decoder.next(), OscStreamDecoder::Next::Packet);
  EXPECT_EQ(decoder.packet(), message);
  EXPECT_EQ(decoder.pending(), 0u);

  // Neither a frame nor a message. The bytes must be dropped, or they would stand in the way of
  // the data that follows.
  decoder.feed("garbage!", 8);
  EXPECT_EQ(decoder.next(), OscStreamDecoder::Next::Refused);
  EXPECT_EQ(decoder.pending(), 0u);

  // A frame too big for the buffer is dropped as it arrives, and what follows is read.
  std::vector<uint8_t> big = Bytes().word(100).b;
  // The size word announces 100 bytes but only 40 follow for now. The refusal comes at once,
  // without waiting for the rest.
  big.resize(4 + 40, 0);
  decoder.feed(big.data(), big.size());
  EXPECT_EQ(decoder.next(), OscStreamDecoder::Next::Refused);
  EXPECT_EQ(decoder.refusal(),
            "OSC stream: a packet of 100 bytes is bigger than the 64-byte buffer");
  // The missing 60 bytes of the refused frame, followed directly by a good frame with the 8-byte
  // message.
  std::vector<uint8_t> rest(60, 0);
  const auto framed = Bytes().word(uint32_t(message.size())).b;
  rest.insert(rest.end(), framed.begin(), framed.end());
  rest.insert(rest.end(), message.begin(), message.end());
  decoder.feed(rest.data(), rest.size());
  // The remainder is skipped without a second refusal, so the next result is already the good
  // packet. This works only if the decoder counts exactly 60 bytes to drop.
  ASSERT_EQ(decoder.next(), OscStreamDecoder::Next::Packet);
  EXPECT_EQ(decoder.packet(), message);
  EXPECT_EQ(decoder.next(), OscStreamDecoder::Next::None);
}

}  // namespace
}  // namespace vek::net

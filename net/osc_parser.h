#pragma once
// Reads Open Sound Control packets, type-tagged or not, into a tree of NiceData records.
// Failures are thrown as their texts (engine/failure.h); every read is checked against the
// packet's length, and bundles nest at most OscBuilder::kMaxBundleNesting deep.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vek::net {

enum class OscType {
  Element,  // a bundle's element: the child record
  Int,
  Float,
  Int64OrTime,  // 8 bytes skipped, value 0
  Double,       // 8 bytes skipped, value 0
  String,
  True,
  False,
  Nil,
  Infinitum,
  Unrecognised,  // the raw 4 bytes
};

class NiceData {
 public:
  static constexpr std::size_t kMaxArgs = 20;  // "MAXARGS"

  bool isBundle() const { return bundle_; }
  const std::string& address() const { return address_; }
  uint64_t timeTag() const { return timeTag_; }
  std::size_t getArgumentCount() const { return args_.size(); }
  OscType getArgumentType(std::size_t index) const;
  // The 32-bit value: an integer's, a float's bits, an unrecognised word; 0 for the rest.
  uint32_t getArgument(std::size_t index) const;
  int32_t getInt(std::size_t index) const { return int32_t(getArgument(index)); }
  float getFloat(std::size_t index) const;
  const std::string& getString(std::size_t index) const;
  // A bundle's element; throws when the argument is not one.
  const NiceData& getElement(std::size_t index) const;

 private:
  friend class NiceParser;
  struct Argument {
    OscType type;
    uint32_t value = 0;
    std::string text;
    std::unique_ptr<NiceData> element;
  };
  Argument& add(OscType type, uint32_t value = 0);
  const Argument& at(std::size_t index, const char* tooHigh) const;

  bool bundle_ = false;
  std::string address_;
  uint64_t timeTag_ = 0;
  std::vector<Argument> args_;
};

class NiceParser {
 public:
  // Parses one packet; throws the failure's text.
  static NiceParser parse(const void* bytes, std::size_t length);
  const NiceData& root() const { return *root_; }

 private:
  NiceParser() = default;
  static std::unique_ptr<NiceData> parsePacket(const uint8_t* bytes, std::size_t length, int depth);
  static void parseBundle(NiceData& data, const uint8_t* bytes, std::size_t length, int depth);
  static void parseMessage(NiceData& data, const uint8_t* bytes, std::size_t length);
  static bool parseTagged(NiceData& data, const uint8_t* bytes, std::size_t length);
  static void parseUntagged(NiceData& data, const uint8_t* bytes, std::size_t length);
  std::unique_ptr<NiceData> root_;
};

}  // namespace vek::net

#pragma once
// The `table` object: owns one registered Table, builds it from a text definition such as
// "harm 2048 1 0.5" and answers the editor's queries. Its one control output is its table
// reference; its control inputs (0 to 9) hold the tables that `concat` joins.
#include <cstdint>
#include <memory>
#include <string_view>

#include "kit/object_kit.h"
#include "tables/table_input.h"
#include "tables/table_registry.h"

namespace vek {

class TableObject final : public KitObject {
 public:
  static constexpr int kMaxInputs = 9;
  // Most indexes one "getmulti" answers: 150 values of at most 13 characters fit the
  // editor's 2048-byte record.
  static constexpr int kMaxMultiIndexes = 150;

  // Command thread. Throws Failure when the registry is full.
  TableObject();
  // Command thread. Unregisters the table (the engine may have done so already).
  ~TableObject() override;

  // Control or command thread: a table for concat; sends nothing.
  bool kin(float value, int port) override;
  // Output 0 always yields this object's table reference.
  bool kout(float* value, int port) override;

  TableHandle handle() const { return handle_; }
  const std::shared_ptr<Table>& table() const { return table_; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  void define(std::string_view text);
  void set(std::string_view arguments);
  bool getPosition(std::string_view arguments, TextOut& reply);
  bool getMulti(std::string_view arguments, TextOut& reply);
  bool getChunk(TextOut& reply);

  std::shared_ptr<Table> table_;
  TableHandle handle_ = 0;
  TableInput inputs_[kMaxInputs];
  int64_t position_ = 0;  // of the chunked transfer
};

}  // namespace vek

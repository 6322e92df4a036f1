#pragma once
// Table access from a patch: reading and writing samples (tableread, tablewrite), editing a
// table's stored definition (tabledit), and reading and setting a table's size, loop points,
// base frequency and sample rate (ftlen, ftloop, ftloopend, ftbasecps, ftsr and the ftset
// setters).
//
// Threads: command runs on the command thread; kin and kout on the command or control thread,
// or on the audio thread (a value sent from inside a block); process on the audio thread. The
// engine never runs two of them on one object at once. tabledit's inputs rebuild the table's
// contents, which allocates: drive them from the control thread, not from inside a block. Every table field is read and written
// under the table's guard; the audio variants hold it for one block.
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "objects/table_reader.h"

namespace vek {

class ObjectHost;

// Outputs that have a value waiting for kout, one bit per output.
class PendingOutputs {
 public:
  void set(int output) { bits_ |= 1u << output; }
  // True once per set.
  bool take(int output) {
    const uint32_t bit = 1u << output;
    const bool was = bits_ & bit;
    bits_ &= ~bit;
    return was;
  }

 private:
  uint32_t bits_ = 0;
};

// Values read at indexes (control variants, 1 to 8 indexes) or along an index signal (audio).
class TableRead final : public TableReader {
 public:
  TableRead();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;

 private:
  float values_[8]{};
  PendingOutputs pending_;
};

// Values written at indexes (control variants, 1 to 4 pairs) or along two signals (audio).
class TableWrite final : public KitObject {
 public:
  TableWrite();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;

 private:
  TableInput table_;
  float indexes_[4]{};
  float values_[4]{};
  PendingOutputs pending_;
};

// Changes arguments of a table's definition and builds the table anew from it, at once
// (immediate mode) or when its last input is triggered (triggered mode).
class TableEdit final : public KitObject {
 public:
  TableEdit();
  bool kin(float value, int port) override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  bool triggered() const;
  void setArgument(int pair, float value, int port);
  void regenerateTable(const std::vector<GeneratorParam>& params, int generator);

  TableInput table_;
  int32_t arguments_[4] = {0, 1, 2, 3};
};

// The table field an ft reader sends and an ft setter stores.
enum class TableField { loopStart, loopEnd, baseFrequency, sampleRate };

// Sends the table's size whenever its change stamp moves (polled every control cycle).
class TableLength final : public KitObject {
 public:
  TableLength();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  bool isPolledSource() override { return true; }

 private:
  TableInput table_;
  uint32_t sentStamp_ = 0;
};

// Sends one field of its table on a trigger, and when a setter of that field changes the table.
// Readers of each field are listed process-wide, so that setters can find them.
class TableFieldReader final : public KitObject {
 public:
  TableFieldReader(const ObjectContext& context, TableField field);
  ~TableFieldReader() override;
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

  // The setters' side. Any thread that sets the field; list lock held.
  const Table* watched() const { return watched_.load(std::memory_order_acquire); }
  void markChanged() { changed_.store(true, std::memory_order_release); }
  ObjectId id() const { return id_; }
  ObjectHost& host() const { return host_; }

 private:
  ObjectHost& host_;
  ObjectId id_;
  TableField field_;
  TableInput table_;
  std::atomic<const Table*> watched_{nullptr};
  std::atomic<bool> changed_{false};
  bool triggered_ = false;
};

// Stores a value in one field of its table, sends the value stored and tells that field's
// readers of the same table.
class TableFieldSetter final : public KitObject {
 public:
  explicit TableFieldSetter(TableField field);
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  // Checks and stores `v` under the guard, the value stored in `stored`; false: refused on the
  // audio thread.
  bool store(float v, float& stored);

  TableField field_;
  TableInput table_;
  float sent_ = 0;
  bool pending_ = false;
};

}  // namespace vek

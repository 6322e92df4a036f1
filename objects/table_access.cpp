/*
 * Reads and writes table samples, changes the definition a table is built from, and reads or sets
 * its length, loop points, base frequency and sample rate. A control value arrives through kin,
 * where port 0 takes the table and the other ports do the work; a true result means that kout may
 * have something to hand out. The audio variants of the sample reader and writer do the same work
 * per sample in process. Field setters and readers are linked by process-wide lists: a successful
 * set marks the readers watching the same table and queues them with their hosts, and their kout
 * then reads the field afresh. A table's lock is held for the access itself, not while a table is
 * rebuilt or readers are told.
 */
#include "objects/table_access.h"

#include <cmath>
#include <mutex>

#include "engine/numeric.h"
#include "engine/object_host.h"
#include "tables/table_generators.h"

namespace vek {

namespace {

// The sample a write at `index` lands on: the integer part of index + 0.5, or -1 when that lies
// outside [0, size) or the index is NaN (which must never write sample 0).
int32_t writeIndex(float index, int32_t size) {
  if (!(index == index)) return -1;
  // The sum is made in double because in float an index just below 0.5 could round up to 1 and
  // land one sample too far. With size 4, index 2.5 gives 3 and is accepted, while 3.5 gives 4 and
  // is refused. An empty table refuses any index, so callers that test the result need no separate
  // check for missing data.
  const int32_t i = saturatingInt(double(index) + 0.5);
  return i >= 0 && i < size ? i : -1;
}

}  // namespace

// --- tableread ----------------------------------------------------------------------------------

namespace {
// Stored as the last member of a variant and tested through mode(); shared by tableread and
// tablewrite.
enum AccessMode { kControlAccess, kAudioAccess };

constexpr std::string_view kReadControlIns[] = {"table",   "index 1", "index 2",
                                                "index 3", "index 4", "index 5",
                                                "index 6", "index 7", "index 8"};
constexpr std::string_view kReadOuts[] = {
    "value at index 1", "value at index 2", "value at index 3", "value at index 4",
    "value at index 5", "value at index 6", "value at index 7", "value at index 8"};
constexpr std::string_view kIndexSignalIn[] = {"index (samples)"};
constexpr std::string_view kValueSignalOut[] = {"value"};
constexpr std::string_view kTableIn[] = {"table"};

constexpr Variant readVariant(int k) {
  // The counts are audio inputs, audio outputs, control inputs and control outputs. The text spans
  // take the same k, so counts and names stay in step: readVariant(2) has the inputs "table",
  // "index 1" and "index 2", and two outputs.
  return {{0, 0, int8_t(k + 1), int8_t(k)},
          {{{}, {}, {kReadControlIns, std::size_t(k + 1)}, {kReadOuts, std::size_t(k)}}},
          kControlAccess};
}
// "_UP" walks towards the audio variant (fewer indexes), "_DWN" towards eight indexes.
constexpr Variant kReadVariants[] = {
    readVariant(8),
    readVariant(7),
    readVariant(6),
    readVariant(5),
    readVariant(4),
    readVariant(3),
    readVariant(2),
    readVariant(1),
    {{1, 1, 1, 0}, {{kIndexSignalIn, kValueSignalOut, kTableIn, {}}}, kAudioAccess},
};
constexpr int kReadStart = 7;  // one index
}  // namespace

TableRead::TableRead() : TableReader(kReadVariants, kReadStart) {
  useHelp(
      "tableread: reads a table at real indexes, interpolated (linear, or a windowed sinc at "
      "higher interpolation quality). Control variant: 1 to 8 hot index inputs, one output each "
      "(\"_DWN\" adds one, \"_UP\" removes one); \"_UP\" at one index: audio variant, index signal "
      "in, values out, 0 outside the table.");
}


// Index port p reads at once into slot p - 1, which kout later hands out at output p - 1. An index
// outside the table is refused here with a message, whereas the audio variant turns it into 0.
bool TableRead::kin(float value, int port) {
  if (port == 0) {
    acceptTable(table_, value, {"tableread", 1});
    return false;
  }
  if (mode() != kControlAccess || port >= controlInCount || !table_) return false;
  if (value < 0)
    return refusef("tableread:: 2nd input: the index can't be negative (given: %.6g).", value);
  {
    // Size check and read share one lock, so the index is tested against the same data it is read
    // from.
    TableGuard guard(*table_.get());
    const int32_t size = guard.size();
    // Written as a negated comparison so that NaN, which passes the test for negative values, is
    // refused here. It also refuses any index into an empty table, before its data is touched.
    // With size 4, index 3.5 passes and 4 does not.
    if (!(value < float(size)))
      return refusef(
          "tableread:: 2nd input: the index can't be bigger than size-1 (size=%i, given=%.6g).",
          int(size), value);
    values_[port - 1] = read_(guard.data(), size, value);
  }
  pending_.set(port - 1);
  return true;
}

bool TableRead::kout(float* value, int port) {
  // The range test comes before take, so a port beyond the eight slots of the largest variant
  // reaches neither pending_ nor values_.
  if (port < 0 || port >= 8 || !pending_.take(port)) return false;
  *value = values_[port];
  return true;
}

void TableRead::process(float** in, float** out) {
  if (!table_) return silence(out[0], 0, blockSize);
  // Held for the whole block, so data and size stay valid together until the last sample.
  TableGuard guard(*table_.get());
  const float* data = guard.data();
  const int32_t size = guard.size();
  if (!data) return silence(out[0], 0, blockSize);
  const float* index = in[0];
  float* result = out[0];
  const int n = blockSize;
  // The reading method is settled once per block and passed into the loop, not chosen again for
  // each sample. The range test must stay ahead of readPoint and read, which are given no index
  // outside the table.
  read_.with([&](const auto& read) {
    for (int i = 0; i < n; ++i) {
      const float x = index[i];
      result[i] = inRange(x, size) ? read(data, size, readPoint(x, size)) : 0.0f;
    }
  });
}

// --- tablewrite ---------------------------------------------------------------------------------

namespace {
constexpr std::string_view kWriteControlIns[] = {"table",         "index 1",       "value 1 (hot)",
                                                 "index 2",       "value 2 (hot)", "index 3",
                                                 "value 3 (hot)", "index 4",       "value 4 (hot)"};
constexpr std::string_view kWriteOuts[] = {"value written by pair 1", "value written by pair 2",
                                           "value written by pair 3", "value written by pair 4"};
constexpr std::string_view kWriteSignalIns[] = {"index (samples)", "value"};
constexpr std::string_view kWrittenSignalOut[] = {"value written (0 outside the table)"};

constexpr Variant writeVariant(int k) {
  // One table input plus two inputs per pair: writeVariant(3) has 7 control inputs and 3 outputs.
  // Index names sit at odd ports and value names at even ones, the layout that kin decodes.
  return {{0, 0, int8_t(1 + 2 * k), int8_t(k)},
          {{{}, {}, {kWriteControlIns, std::size_t(1 + 2 * k)}, {kWriteOuts, std::size_t(k)}}},
          kControlAccess};
}
// "_UP" walks towards the audio variant (fewer pairs), "_DWN" towards four pairs.
constexpr Variant kWriteVariants[] = {
    writeVariant(4),
    writeVariant(3),
    writeVariant(2),
    writeVariant(1),
    {{2, 1, 1, 0}, {{kWriteSignalIns, kWrittenSignalOut, kTableIn, {}}}, kAudioAccess},
};
constexpr int kWriteStart = 3;  // one pair
}  // namespace

TableWrite::TableWrite() : KitObject(kWriteVariants, kWriteStart) {
  useHelp(
      "tablewrite: writes values into a table at the nearest sample of an index. Control "
      "variant: 1 to 4 pairs of a cold index and a hot value, the value sent on when written "
      "(\"_DWN\" adds a pair, \"_UP\" removes one); \"_UP\" at one pair: audio variant, index "
      "and value signals in, the values written out.");
}


// An index is only stored; the value of the same pair triggers the write, so the index has to
// arrive first. A value that comes without a table, or is refused, is not marked for sending.
bool TableWrite::kin(float value, int port) {
  if (port == 0) {
    acceptTable(table_, value, {"tablewrite", 1});
    return false;
  }
  if (mode() != kControlAccess || port >= controlInCount) return false;
  // Ports 1 and 2 give pair 0, ports 3 and 4 give pair 1. Port 5 is therefore the index of pair 2,
  // and port 6, since 5 / 2 is 2, its value.
  const int pair = (port - 1) / 2;
  if (port % 2 == 1) {
    indexes_[pair] = value;
    return false;
  }
  values_[pair] = value;
  if (!table_) return false;
  {
    TableGuard guard(*table_.get());
    const int32_t i = writeIndex(indexes_[pair], guard.size());
    if (i < 0)
      return refuse(
          "tablewrite:: 2nd input: the index (1st input) is negative or greater than the size of "
          "the table.");
    guard.data()[i] = value;
    // Called before the guard ends, so the write and its mark fall under one hold of the lock.
    guard->touch();
  }
  pending_.set(pair);
  return true;
}

bool TableWrite::kout(float* value, int port) {
  if (port < 0 || port >= 4 || !pending_.take(port)) return false;
  *value = values_[port];
  return true;
}

// Samples are written in block order, so when two indexes land on one sample the later value
// stays: 2.4 and then 2.1 both write sample 2. An index outside the table is skipped without a
// message and gives 0 at the output.
void TableWrite::process(float** in, float** out) {
  if (!table_) return silence(out[0], 0, blockSize);
  TableGuard guard(*table_.get());
  float* data = guard.data();
  const int32_t size = guard.size();
  if (!data) return silence(out[0], 0, blockSize);
  const float* index = in[0];
  const float* value = in[1];
  float* written = out[0];
  for (int i = 0; i < blockSize; ++i) {
    // Both inputs are fetched before the output is stored, so the loop also holds if the output
    // buffer is one of the input buffers.
    const float x = index[i], v = value[i];
    const int32_t at = writeIndex(x, size);
    if (at >= 0) data[at] = v;
    written[i] = at >= 0 ? v : 0.0f;
  }
  // Once per block, also when no index fell inside the table.
  guard->touch();
}

// --- tabledit -----------------------------------------------------------------------------------

namespace {
enum EditMode { kImmediate, kTriggered };

constexpr std::string_view kEditIns[] = {
    "table",   "argument number 1", "value 1", "argument number 2", "value 2", "argument number 3",
    "value 3", "argument number 4", "value 4"};
// The trigger is the last name in each triggered list, because kin recognises it as port
// controlInCount - 1. This shortest list has an argument number but no value, so in that variant
// the object can only rebuild the table as it is defined.
constexpr std::string_view kEditTrigger3[] = {"table", "argument number 1", "trigger: regenerate"};
constexpr std::string_view kEditTrigger4[] = {"table", "argument number 1", "value 1",
                                              "trigger: regenerate"};
constexpr std::string_view kEditTrigger6[] = {
    "table", "argument number 1", "value 1", "argument number 2", "value 2", "trigger: regenerate"};
constexpr std::string_view kEditTrigger8[] = {
    "table",   "argument number 1", "value 1", "argument number 2",
    "value 2", "argument number 3", "value 3", "trigger: regenerate"};

constexpr Variant immediateVariant(int inputs) {
  return {{0, 0, int8_t(inputs), 0}, {{{}, {}, {kEditIns, std::size_t(inputs)}, {}}}, kImmediate};
}
// The input count comes from the list itself. The variant keeps a span, not a copy, so the names
// must outlive it, as the constant arrays above do.
constexpr Variant triggeredVariant(std::span<const std::string_view> names) {
  return {{0, 0, int8_t(names.size()), 0}, {{{}, {}, names, {}}}, kTriggered};
}
// Immediate with 3, 5, 7, 9 inputs, then triggered with 3, 4, 6, 8.
constexpr Variant kEditVariants[] = {
    immediateVariant(3),
    immediateVariant(5),
    immediateVariant(7),
    immediateVariant(9),
    triggeredVariant(kEditTrigger3),
    triggeredVariant(kEditTrigger4),
    triggeredVariant(kEditTrigger6),
    triggeredVariant(kEditTrigger8),
};
// The steps between them: from three inputs "_UP" adds a pair in immediate mode and "_DWN"
// adds a trigger; in triggered mode the steps run the other way.
constexpr int kEditUp[] = {1, 2, 3, 3, 1, 4, 5, 6};
// Both arrays are indexed by the current position in kEditVariants and need one entry per variant.
// From 0, "_DWN" goes to 5 (one pair and a trigger) and then to 6; from 5, "_UP" goes to 4 and
// then to 1, back in immediate mode with two pairs. The ends, 3 upwards and 7 downwards, map to
// themselves.
constexpr int kEditDown[] = {5, 0, 1, 2, 5, 6, 7, 7};
}  // namespace

TableEdit::TableEdit() : KitObject(kEditVariants, 0) {
  useHelp(
      "tabledit: changes arguments of a table's definition and builds the table anew. Pairs of "
      "an argument number (from 0) and a value; immediate mode rebuilds on every value, "
      "triggered mode (\"_DWN\" from three inputs) rebuilds when the last input receives "
      "anything.");
}

bool TableEdit::command(std::string_view text, TextOut&) {
  if (text == "_UP")
    enterVariant(kEditUp[variantIndex()]);
  else if (text == "_DWN")
    enterVariant(kEditDown[variantIndex()]);
  return false;
}

bool TableEdit::triggered() const {
  return mode() == kTriggered;
}

// Returns false on each path, since this object has no outputs: its result is the changed table.
bool TableEdit::kin(float value, int port) {
  if (port == 0) {
    acceptTable(table_, value, {"tabledit", 1});
    return false;
  }
  if (port >= controlInCount) return false;
  // Must come before the pair arithmetic. With four inputs the trigger is port 3, which would
  // otherwise be taken as argument number 2; with three inputs it is port 2, which would pass for
  // value 1.
  if (triggered() && port == controlInCount - 1) {
    if (!table_) return false;
    std::vector<GeneratorParam> params;
    int generator;
    {
      TableGuard guard(*table_.get());
      // Definition and generator number are copied together under the lock. The guard must end
      // before regenerateTable, whose swap takes the table's lock again.
      params = guard->params;
      generator = guard->generator;
    }
    regenerateTable(params, generator);
    return false;
  }
  const int pair = (port - 1) / 2;
  // An argument number is stored unchecked; setArgument compares it with the table's definition
  // when the value arrives, as the table may be a different one by then.
  if (port % 2 == 1)
    arguments_[pair] = saturatingInt(value);
  else
    setArgument(pair, value, port);
  return false;
}

// Immediate mode edits a copy of the definition and rebuilds from it. Triggered mode edits the
// table's own definition and leaves the samples alone until the trigger, so several changes can be
// gathered for one rebuild.
void TableEdit::setArgument(int pair, float value, int port) {
  if (!table_) return;
  std::vector<GeneratorParam> params;
  int generator;
  {
    TableGuard guard(*table_.get());
    const int32_t a = arguments_[pair];
    // The unsigned cast lets one comparison catch negative numbers too, since -1 becomes
    // 4294967295. The lines below index params without another test and rely on failf not
    // returning.
    if (uint32_t(a) >= guard->params.size())
      failf("tabledit:: input %i: the argument number (%i) does not exist (only %i exist).", port,
            int(a), int(guard->paramCount));
    if (triggered()) {
      guard->params[std::size_t(a)].value = value;
      return;
    }
    // The definition changes only with a successful rebuild, which installs the edited copy.
    params = guard->params;
    params[std::size_t(a)].value = value;
    generator = guard->generator;
  }
  regenerateTable(params, generator);
}

// Needs a table and must be called without its lock; both callers see to that. A Failure from the
// generator is raised again with this object's name in front.
void TableEdit::regenerateTable(const std::vector<GeneratorParam>& params, int generator) {
  // Built outside the table's lock and swapped in under it; on failure nothing changes.
  try {
    regenerate(*table_.get(), generator, params);
  } catch (const Failure& f) {
    failf("tabledit:: %s", f.text().c_str());
  }
}

// --- ftlen --------------------------------------------------------------------------------------

namespace {
constexpr std::string_view kReaderIns[] = {"table", "trigger"};
constexpr Variant kReaderVariant{{0, 0, 2, 1}, {{{}, {}, kReaderIns, kValueSignalOut}}, 0};

struct FieldTexts {
  const char* reader;
  const char* setter;
};
// The rows must follow the numeric order of TableField, because textsOf uses the field's number as
// the subscript. The help arrays of the readers and setters and the lists in readersOf depend on
// the same numbering, so a new field needs an entry in each, as well as a case in readField and in
// store.
constexpr FieldTexts kFieldTexts[] = {
    {"ftloop", "ftsetloop"},
    {"ftloopend", "ftsetend"},
    {"ftbasecps", "ftsetbase"},
    {"ftsr", "ftsetsr"},
};
const FieldTexts& textsOf(TableField field) {
  return kFieldTexts[int(field)];
}

// Takes no lock of its own: the caller must hold the table's, as TableFieldReader::kout does.
float readField(const Table& t, TableField field) {
  switch (field) {
    case TableField::loopStart:
      return t.loopStart;
    case TableField::loopEnd:
      return t.loopEnd;
    case TableField::baseFrequency:
      return t.baseFrequency;
    case TableField::sampleRate:
      return float(t.sampleRate);
  }
  return 0;
}

// The readers of one field, process-wide.
struct ReaderList {
  // Guards the vector and keeps the listed objects alive while it is held, as a reader must take
  // it to remove itself before it is destroyed.
  std::mutex lock;
  std::vector<TableFieldReader*> readers;
};
ReaderList& readersOf(TableField field) {
  // Local statics are built at the first call, so the lists exist before the first reader
  // registers, whatever the order of start-up.
  static ReaderList lists[4];
  return lists[int(field)];
}
}  // namespace

TableLength::TableLength() : KitObject(kReaderVariant) {
  useHelp("ftlen: sends the size of its table whenever the table changes, and on a trigger.");
}

bool TableLength::kin(float value, int port) {
  if (port == 0) {
    acceptTable(table_, value, {"ftlen", 1});
    return false;
  }
  return port == 1;
}

bool TableLength::kout(float* value, int port) {
  if (port != 0 || !table_) return false;
  TableGuard guard(*table_.get());
  // The stamp is compared, not the length, so a change that leaves the size as it was is sent as
  // well.
  if (guard->changeStamp == sentStamp_) return false;
  sentStamp_ = guard->changeStamp;
  *value = float(guard.size());
  return true;
}

// --- ftloop, ftloopend, ftbasecps, ftsr ---------------------------------------------------------

TableFieldReader::TableFieldReader(const ObjectContext& context, TableField field)
    : KitObject(kReaderVariant), host_(context.host), id_(context.id), field_(field) {
  static constexpr std::string_view kHelp[] = {
      "ftloop: sends the loop start of its table on a trigger and whenever ftsetloop sets it.",
      "ftloopend: sends the loop end of its table on a trigger and whenever ftsetend sets it.",
      "ftbasecps: sends the base frequency of its table on a trigger and whenever ftsetbase "
      "sets it.",
      "ftsr: sends the sample rate of its table on a trigger and whenever ftsetsr sets it.",
  };
  useHelp(kHelp[int(field)]);
  ReaderList& list = readersOf(field_);
  std::lock_guard hold(list.lock);
  // The last step of construction: from here on a setter on another thread may find this object
  // and read its host, id and watched table.
  list.readers.push_back(this);
}

// Waits for a setter that is walking the list. Once the entry is gone no setter can reach this
// object through it, and what setters keep after the walk is a host and an id, not a pointer.
TableFieldReader::~TableFieldReader() {
  ReaderList& list = readersOf(field_);
  std::lock_guard hold(list.lock);
  std::erase(list.readers, this);
}

bool TableFieldReader::kin(float value, int port) {
  if (port == 0) {
    // The watched table follows the input also when taking it raises the 2-tables warning.
    const TableInput::Outcome outcome = table_.take(value);
    // Setters compare this atomic pointer from their own threads, which they could not do with
    // table_ while kin replaces it. It is stored before reportTable, which may leave the function.
    watched_.store(table_.get(), std::memory_order_release);
    reportTable(outcome, {textsOf(field_).reader, 1});
    return false;
  }
  if (port != 1 || !table_) return false;
  triggered_ = true;
  return true;
}

// A send is due after a trigger or after a setter's mark. Both before one call give one send, and
// the field is read now, so after several sets the latest value goes out.
bool TableFieldReader::kout(float* value, int port) {
  // Reading and clearing are one step, so a mark made just afterwards is kept for the next call.
  // It runs ahead of the other tests, so a mark is used up even when no table is connected.
  const bool changed = changed_.exchange(false, std::memory_order_acq_rel);
  if (port != 0 || !table_ || !(triggered_ || changed)) return false;
  triggered_ = false;
  TableGuard guard(*table_.get());
  *value = readField(*table_.get(), field_);
  return true;
}

// --- ftsetloop, ftsetend, ftsetbase, ftsetsr ----------------------------------------------------

namespace {
constexpr std::string_view kSetterIns[] = {"table", "value (hot)"};
constexpr std::string_view kStoredOut[] = {"value stored"};
constexpr Variant kSetterVariant{{0, 0, 2, 1}, {{{}, {}, kSetterIns, kStoredOut}}, 0};
}  // namespace

TableFieldSetter::TableFieldSetter(TableField field) : KitObject(kSetterVariant), field_(field) {
  static constexpr std::string_view kHelp[] = {
      "ftsetloop: sets the loop start of its table (rounded to a sample) and sends it.",
      "ftsetend: sets the loop end of its table (rounded to a sample) and sends it.",
      "ftsetbase: sets the base frequency of its table and sends it.",
      "ftsetsr: sets the sample rate of its table (an integer) and sends it.",
  };
  useHelp(kHelp[int(field)]);
}

// A value passes in order through the check, the store under the table's lock, and the telling of
// readers. pending_ is set only after a successful store, so a refused value is neither sent nor
// announced.
bool TableFieldSetter::kin(float value, int port) {
  if (port == 0) {
    acceptTable(table_, value, {textsOf(field_).setter, 1});
    return false;
  }
  if (port != 1) return false;
  // The value check comes first: a refused value is reported with or without a table.
  const char* name = textsOf(field_).setter;
  if (field_ == TableField::sampleRate) {
    // The negated comparison refuses NaN along with 0 and negative values.
    if (!(value > 0)) return refusef("%s:: 2nd input: this value can't be lower than zero.", name);
  } else {
    if (value < 0) return refusef("%s:: 2nd input: this value can't be negative.", name);
    // NaN passes the test above, so it is caught here. Infinity is refused here for the base
    // frequency alone; for the loop points it fails the comparison with the table's size in store.
    const bool refused =
        field_ == TableField::baseFrequency ? !std::isfinite(value) : value != value;
    if (refused) return refusef("%s:: 2nd input: this value must be a finite number.", name);
  }
  if (!table_ || !store(value, sent_)) return false;
  pending_ = true;

  // Readers of the same table are told after the table's lock is released, a few at a time (kin
  // may run on the audio thread: no heap call).
  struct Reader {
    // Host and id are copied because the reader itself may be destroyed as soon as the list's lock
    // is released.
    ObjectHost* host;
    ObjectId id;
  };
  constexpr std::size_t kAtOnce = 32;
  // With 70 readers on this table the rounds start at from = 0, 32 and 64 and tell 32, 32 and 6 of
  // them. A further round follows only when one more match was seen after the array filled, so
  // exactly 32 readers take one round.
  for (std::size_t from = 0;;) {
    Reader told[kAtOnce];
    std::size_t count = 0;
    bool more = false;
    {
      ReaderList& list = readersOf(field_);
      std::lock_guard hold(list.lock);
      std::size_t seen = 0;
      for (TableFieldReader* r : list.readers) {
        if (r->watched() != table_.get()) continue;
        // seen counts matching readers, not list entries, so from skips those told in earlier
        // rounds.
        if (seen++ < from) continue;
        if (count == kAtOnce) {
          more = true;
          break;
        }
        // Marked before its host is asked to queue it, so the reader's kout finds the flag set.
        r->markChanged();
        told[count++] = {&r->host(), r->id()};
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      // The list's lock is free by now, so the reader may be gone; its id can still be checked
      // where a pointer would dangle.
      if (!told[k].host->objectExists(told[k].id))
        return refuse("pushKin():: object does not exist!");
      told[k].host->enqueueControl(told[k].id);
    }
    if (!more) break;
    from += count;
  }
  return true;
}

// Expects a table and a value already checked by kin. On success stored receives what the table
// now holds, which may differ from v; on a refusal it is left unchanged.
bool TableFieldSetter::store(float v, float& stored) {
  TableGuard guard(*table_.get());
  Table& t = guard.table();
  const float size = float(guard.size());
  switch (field_) {
    case TableField::loopStart:
      if (v > size)
        return refuse(
            "ftsetloop:: 2nd input: this value can't be bigger than the size of the table.");
      // Rounds to the nearest sample, halves upwards: 10.5 becomes 11. A value equal to the size
      // is accepted, so with size 100 both 99.5 and 100 store 100.
      stored = t.loopStart = std::floor(v + 0.5f);
      return true;
    case TableField::loopEnd:
      if (v > size)
        return refuse(
            "ftsetend:: 2nd input: this value can't be bigger than the size of the table.");
      stored = t.loopEnd = std::floor(v + 0.5f);
      return true;
    case TableField::baseFrequency:
      // Any finite base frequency is a frequency; a table's size says nothing about it.
      stored = t.baseFrequency = v;
      return true;
    case TableField::sampleRate:
      t.sampleRate = saturatingInt(v);
      // Taken back from the field so that the output shows the integer kept: 44100.7 is stored and
      // sent as 44100.
      stored = float(t.sampleRate);
      return true;
  }
  stored = 0;
  return true;
}

// Sends the value recorded by kin without looking at the table again, and once per successful set,
// as the flag is cleared here.
bool TableFieldSetter::kout(float* value, int port) {
  if (port != 0 || !pending_) return false;
  pending_ = false;
  *value = sent_;
  return true;
}

// --- registration -------------------------------------------------------------------------------

namespace {
// A row's factory receives nothing but the context, so the field is fixed as a template argument,
// giving one function per field.
template <TableField F>
std::unique_ptr<PatchObject> makeReader(const ObjectContext& context) {
  return std::make_unique<TableFieldReader>(context, F);
}
template <TableField F>
std::unique_ptr<PatchObject> makeSetter(const ObjectContext&) {
  return std::make_unique<TableFieldSetter>(F);
}

// The field objects' names must match kFieldTexts, which their messages use. Setters tell ftloop
// and its siblings of a change, but nothing here tells ftlen: its kout has to be called to notice
// a new stamp.
constexpr ObjectRow kRows[] = {
    {"tableread", make<TableRead>},
    {"tablewrite", make<TableWrite>},
    {"tabledit", make<TableEdit>, kOrdinaryNode, kOffAudioInputsRole},
    {"ftlen", make<TableLength>, kOrdinaryNode, kPolledRole},
    {"ftloop", makeReader<TableField::loopStart>},
    {"ftloopend", makeReader<TableField::loopEnd>},
    {"ftbasecps", makeReader<TableField::baseFrequency>},
    {"ftsr", makeReader<TableField::sampleRate>},
    {"ftsetloop", makeSetter<TableField::loopStart>},
    {"ftsetend", makeSetter<TableField::loopEnd>},
    {"ftsetbase", makeSetter<TableField::baseFrequency>},
    {"ftsetsr", makeSetter<TableField::sampleRate>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kTableAccessObjects{kRows, __FILE__};

}  // namespace vek

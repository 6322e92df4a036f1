/*
 * MIDI travels through these four objects as ordinary 32-bit control values: the bits of a float
 * hold either a packed short message or a reference to a table of system-exclusive bytes. The
 * message object and the voice allocator take an input into their members in kin() and read them
 * back in kout(), which returns false for an output with nothing to send. The input object instead
 * pops its device's ring when kout() is asked, and the output object has no outputs and sends
 * straight from kin() or a text command.
 */
#include "midi/midi_objects.h"

#include <cstdlib>
#include <string>

#include "engine/numeric.h"
#include "engine/object_host.h"

namespace vek {

namespace {

constexpr std::string_view kMidiInIns[] = {"device number", "start (not 0) or stop (0)"};
constexpr std::string_view kMidiInOuts[] = {"MIDI message or system-exclusive table",
                                            "time of the message (seconds)"};
constexpr Variant kMidiIn{{0, 0, 2, 2}, {{{}, {}, kMidiInIns, kMidiInOuts}}};

constexpr std::string_view kMidiOutIns[] = {"device number (-1: our own port)", "stop",
                                            "MIDI message or system-exclusive table"};
constexpr Variant kMidiOut{{0, 0, 3, 0}, {{{}, {}, kMidiOutIns, {}}}};

enum MessageMode { kCompose, kParse, kTable };
constexpr std::string_view kComposeIns[] = {"status byte", "data byte 1", "data byte 2",
                                            "send the message"};
constexpr std::string_view kComposeOuts[] = {"MIDI message"};
constexpr std::string_view kParseIns[] = {"MIDI message"};
constexpr std::string_view kParseOuts[] = {"status byte", "data byte 1", "data byte 2",
                                           "0 after every message"};
constexpr std::string_view kTableIns[] = {"system-exclusive table (from midiIn)", "your table",
                                          "send your table"};
constexpr std::string_view kTableOuts[] = {"your table", "1 when a message was copied"};
// The last field is the MessageMode that kin() and kout() switch on; the counts in front include
// the control inputs and outputs, such as 4 and 1 for composing.
constexpr Variant kMessageVariants[] = {
    {{0, 0, 4, 1}, {{{}, {}, kComposeIns, kComposeOuts}}, kCompose},
    {{0, 0, 1, 4}, {{{}, {}, kParseIns, kParseOuts}}, kParse},
    {{0, 0, 3, 2}, {{{}, {}, kTableIns, kTableOuts}}, kTable},
};

constexpr std::string_view kVoiceIns[] = {"MIDI message", "number of voices (1 to 32)"};
constexpr std::string_view kVoiceOuts[] = {"voice", "note", "velocity", "0: voice released"};
constexpr Variant kVoices{{0, 0, 2, 4}, {{{}, {}, kVoiceIns, kVoiceOuts}}};

// An empty remainder, as in "getname " with nothing behind it, counts as 0.
int numberAfter(std::string_view text, std::size_t at) {
  return at < text.size() ? readInt32(text.substr(at)) : 0;
}

}  // namespace

// --- midiIn ----------------------------------------------------------------------------------

MidiIn::MidiIn() : KitObject(kMidiIn) {
  useHelp(
      "midiIn: receives MIDI from a port. Input 1: device number; input 2: start (not 0) or "
      "stop (0). Output 1: the MIDI message (or a system-exclusive table), output 2: its "
      "time in seconds. Commands: getname n, setport n, getport, get.");
}

bool MidiIn::kin(float value, int port) {
  if (port == 0)
    device_.setDevice(saturatingInt(value));
  else if (port == 1) {
    if (value == 0.0f)
      device_.close();
    else
      device_.open();
  }
  // Taking the flag clears it, so several wrong messages since the last check give one report. The
  // check comes last so that the start, stop or device change has already taken effect.
  if (device_.takeWrongMidi())
    fail(
        "midiIn:: received wrong MIDI (probably continues messages)- start midiIn, then send a "
        "'systemReset' message (or turn your device off&on).");
  return false;
}

// Port 0 pops an event and keeps its time for port 1, so port 0 has to be asked first for the two
// to belong together. The time is handed out once per event; 1500 ms becomes 1.5 s.
bool MidiIn::kout(float* value, int port) {
  if (port == 1) {
    if (!timeFresh_) return false;
    timeFresh_ = false;
    *value = time_;
    return true;
  }
  if (port != 0) return false;
  MidiEvent event;
  // An empty ring also withdraws a time nobody collected, so a late request cannot get the time of
  // an earlier event.
  timeFresh_ = device_.next(event);
  if (!timeFresh_) return false;
  *value = bitsToFloat(event.message);
  time_ = float(event.time) * 0.001f;
  return true;
}

bool MidiIn::command(std::string_view text, TextOut& reply) {
  if (text.starts_with("_")) return false;
  if (text.starts_with("setport ")) device_.setDevice(numberAfter(text, 8));
  if (device_.takeWrongMidi())
    fail(
        "midiIn:: received wrong midi, probably following continuous messages - start midiIn, "
        "then turn your device off and on.");
  if (text.starts_with("getname ")) {
    reply.append(device_.deviceName(numberAfter(text, 8)));
    return true;
  }
  if (text.starts_with("getport")) {
    reply.printf("%i", device_.device());
    return true;
  }
  // Tested after getname and getport, which share this prefix. It pops the same ring as kout(), so
  // an event read here no longer reaches the outputs.
  if (text.starts_with("get")) {
    MidiEvent event;
    if (!device_.next(event)) return false;
    uint32_t m = event.message;
    // The status lies in the low byte of the packed value but is printed first: 0x643C90 gives
    // #903c64, the form that midiOut's # command reads.
    reply.printf("#%x", unsigned((m & 0xFF) * 65536 + (m >> 8 & 0xFF) * 256 + (m >> 16 & 0xFF)));
    return true;
  }
  return false;
}

// --- midiOut ---------------------------------------------------------------------------------

MidiOut::MidiOut() : KitObject(kMidiOut) {
  useHelp(
      "midiOut: sends MIDI messages and system-exclusive tables to a port (-1: a port of our "
      "own that others connect to). Input 1: device number; input 2: stop; input 3: message. "
      "Commands: getname n, setport n, getport, #hex (a message).");
}

bool MidiOut::kin(float value, int port) {
  if (port == 0) {
    int n = saturatingInt(value);
    if (n >= device_.deviceCount() || n < -1)
      fail("midiOut: 1st control input: sorry, that device number does not exist.");
    // Choosing a device or stopping lifts the block that a failed open left behind in send().
    blocked_ = false;
    device_.setDevice(n);
  } else if (port == 1) {
    blocked_ = false;
    device_.close();
  } else if (port == 2) {
    send(value);
  }
  return false;
}

void MidiOut::send(float value) {
  // The first message opens the port. After a failed open, blocked_ drops later messages silently,
  // so a stream of them gives one error and one attempt to open, not one for each message.
  if (!device_.isOpen()) {
    if (blocked_) return;
    try {
      device_.open();
    } catch (const Failure&) {
      blocked_ = true;
      fail(
          "midiOut:: 3rd input: this midiport is already in use, or there are no midi devices. "
          "Playback is unblocked by a reset (2nd input) or selecting another port.");
    }
  }
  // A value the registry knows as a table goes out as system exclusive; the bits of any other
  // value are taken as a packed short message.
  if (std::shared_ptr<Table> table = tableRegistry().lookup(value)) {
    sysex_.clear();
    {
      // The guard covers only the copy into sysex_, so the table is free again before the device
      // sends. Each sample becomes one byte: 240.0 gives 0xF0, while 256.0 keeps only its low
      // eight bits and gives 0.
      TableGuard guard(*table);
      const float* data = guard.data();
      for (int32_t i = 0; i < guard.size(); ++i)
        sysex_.push_back(uint8_t(saturatingInt(data[i])));
    }
    device_.sendSysex(sysex_);
    return;
  }
  device_.sendShort(floatToBits(value));
}

bool MidiOut::command(std::string_view text, TextOut& reply) {
  if (text.starts_with("_")) return false;
  if (text.starts_with("getname ")) {
    reply.append(device_.deviceName(numberAfter(text, 8)));
    return true;
  }
  if (text.starts_with("setport ")) {
    device_.setDevice(numberAfter(text, 8));
    return false;
  }
  if (text.starts_with("getport")) {
    reply.printf("%i", device_.device());
    return true;
  }
  // The status comes first in the digits: #903c64 is sent as 0x90, 0x3C, 0x64. The status is taken
  // from bits 16 to 23, so a one-byte message needs its zeros written out, as in #f80000. The
  // digits are copied because strtoul needs a terminating null, which a string_view does not
  // promise.
  if (text.starts_with("#")) {
    std::string digits(text.substr(1));
    auto v = uint32_t(std::strtoul(digits.c_str(), nullptr, 16));
    send(bitsToFloat(packMidi(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v))));
  }
  return false;
}

// --- midiMessage -----------------------------------------------------------------------------

MidiMessage::MidiMessage() : KitObject(kMessageVariants) {
  useHelp(
      "midiMessage: composes MIDI messages from status and data bytes, parses them into bytes, "
      "or (third variant) copies system-exclusive messages into your table and sends it. "
      "\"_UP\"/\"_DWN\" step the variant.");
}


// Only the table variant holds on to the user's table; entering another one lets go of it and of
// its reference. The bytes_ stay, so composing starts from the bytes parsed last.
void MidiMessage::variantEntered(int) {
  if (mode() != kTable) {
    user_.clear();
    userValue_ = 0;
  }
}

bool MidiMessage::kin(float value, int port) {
  switch (mode()) {
    case kCompose:
      // Ports 0 to 2 only store a byte, keeping the low eight bits (300 becomes 44). Port 3 sends
      // whatever its value is, and the bytes remain for the next send.
      if (port < 3) {
        bytes_[std::size_t(port)] = uint8_t(saturatingInt(value));
        return false;
      }
      return port == 3;
    case kParse: {
      // Tables are ruled out before the bits are read as a message, and are ignored without an
      // error.
      if (port != 0 || tableRegistry().lookup(value)) return false;
      uint32_t m = floatToBits(value);
      int length = midiMessageLength(uint8_t(m));
      if (length == 0)
        return refuse("midiMessage:: 1st input: this input is not a valid midi Message.");
      // All three bytes are kept, but length_ decides which outputs speak: a program change (0xC0)
      // has length 2, so kout() gives nothing for data byte 2.
      bytes_ = {uint8_t(m), uint8_t(m >> 8), uint8_t(m >> 16)};
      length_ = length;
      return true;
    }
    default:
      return tableInput(value, port);
  }
}

bool MidiMessage::tableInput(float value, int port) {
  // Cleared at each input, so that kout() sends only what this input caused: the copied mark or
  // the table reference, not both.
  sendReference_ = sendCopied_ = false;
  if (port == 1) {
    TableInput::Outcome outcome = user_.take(value);
    if (outcome == TableInput::Outcome::refused)
      return refuse("midiMessage: this input is for tables only.");
    // Set before the warning below, so the newest table is already in use when the warning is
    // given.
    userValue_ = user_ ? value : 0.0f;
    if (outcome == TableInput::Outcome::replaced)
      return refuse(
          "midiMessage ::1st input: WARNING: you have connected 2 or more tables to here. The "
          "last table is used; after any disconnect, none is used.");
    return false;
  }
  if (port == 0) {
    std::shared_ptr<Table> incoming = tableRegistry().lookup(value);
    if (!incoming || !user_) return false;
    // When both inputs carry the same table, its contents are already in place: the copy is
    // skipped and only the mark is sent.
    if (incoming.get() != user_.get()) {
      // The incoming table may be rewritten by the MIDI thread at any moment: copy it under its
      // guard, install the copy under the user table's.
      TableContents copy;
      {
        TableGuard guard(*incoming);
        copy.data = allocateSamples(guard.size());
        if (guard.size() > 0 && !copy.data) return refuse("midiMessage:: not enough memory.");
        copy.size = guard.size();
        copy.sampleRate = guard->sampleRate;
        if (guard.data()) std::copy(guard.data(), guard.data() + guard.size(), copy.data.get());
      }
      // The incoming table's guard has ended with its block, so this function never holds both
      // tables at once.
      user_.get()->install(std::move(copy));
    }
    sendCopied_ = true;
    return true;
  }
  if (port == 2 && user_) {
    sendReference_ = true;
    return true;
  }
  return false;
}

bool MidiMessage::kout(float* value, int port) {
  switch (mode()) {
    case kCompose:
      if (port != 0) return false;
      *value = bitsToFloat(packMidi(bytes_[0], bytes_[1], bytes_[2]));
      return true;
    case kParse:
      if (port == 3) {
        *value = 0;
        return true;
      }
      if (port < 0 || port >= length_) return false;
      *value = float(bytes_[std::size_t(port)]);
      return true;
    default:
      if (port == 0 && sendReference_) {
        *value = userValue_;
        return true;
      }
      if (port == 1 && sendCopied_) {
        *value = 1.0f;
        return true;
      }
      return false;
  }
}

// --- voiceAllocator --------------------------------------------------------------------------

VoiceAllocator::VoiceAllocator(const ObjectContext& context)
    : VoiceAllocator(context.host.clock()) {}

VoiceAllocator::VoiceAllocator(EngineClock& clock) : KitObject(kVoices), clock_(clock) {
  useHelp(
      "voiceAllocator: gives note-ons a voice (the oldest is taken when none is free) and "
      "releases it at the note-off. Input 1: MIDI message; input 2: number of voices (1 to "
      "32).");
}

bool VoiceAllocator::kin(float value, int port) {
  if (port == 1) {
    // Written as a negated range so that a NaN, which fails every comparison, is refused too.
    if (!(value >= 1 && value <= kMaxVoices))
      return refuse(
          "voiceAllocator:: 2nd controlinput: voiceAllocator can allocate 1 to 32 voices.");
    count_ = saturatingInt(value);
    // Keeps the start of the search below a reduced count: next_ 7 with 4 voices becomes 3.
    next_ %= count_;
    return false;
  }
  if (port != 0) return false;
  uint32_t m = floatToBits(value);
  uint8_t status = uint8_t(m), note = uint8_t(m >> 8), velocity = uint8_t(m >> 16);
  // Note-offs (0x80 to 0x8F) and note-ons (0x90 to 0x9F) pass on any channel. The channel is not
  // stored, so notes are matched by number alone.
  if (status < 0x80 || status > 0x9F) return false;
  // By MIDI convention a note-on with velocity 0 is a note-off; it falls through to the release
  // loop.
  if (status >= 0x90 && velocity > 0) {
    int chosen = -1;
    // Searches in a circle from next_, which spreads notes over the voices: with 4 voices and
    // next_ at 3 the order is 3, 0, 1, 2.
    for (int k = 0; k < count_ && chosen < 0; ++k) {
      int v = (next_ + k) % count_;
      if (voices_[std::size_t(v)].start == 0) chosen = v;
    }
    if (chosen >= 0) {
      next_ = (chosen + 1) % count_;
    } else {
      // With no voice free, the earliest start loses its voice, the lower index on a tie. No
      // release is sent for the note it held, and next_ stays where it is.
      chosen = 0;
      for (int v = 1; v < count_; ++v)
        if (voices_[std::size_t(v)].start < voices_[std::size_t(chosen)].start) chosen = v;
    }
    uint32_t now = clock_.nowMs();
    // A start of 0 marks a free voice, so a note arriving at clock time 0 is stamped 1.
    voices_[std::size_t(chosen)] = {now == 0 ? 1u : now, note};
    voice_ = chosen;
    note_ = note;
    velocity_ = velocity;
    released_ = false;
    return true;
  }
  // Frees the first voice holding the note, so a note struck twice needs two note-offs. A note-off
  // that matches no voice, for instance after its voice was taken over, sends nothing.
  for (int v = 0; v < count_; ++v) {
    if (voices_[std::size_t(v)].note != note) continue;
    voices_[std::size_t(v)] = {};
    voice_ = v;
    released_ = true;
    return true;
  }
  return false;
}

// A note-on sends voice, note and velocity; a release sends the voice and the 0 on port 3.
bool VoiceAllocator::kout(float* value, int port) {
  switch (port) {
    case 0:
      *value = float(voice_);
      return true;
    case 1:
      *value = float(note_);
      return !released_;
    case 2:
      *value = float(velocity_);
      return !released_;
    case 3:
      *value = 0;
      return released_;
    default:
      return false;
  }
}

// clang-format off
constexpr ObjectRow kRows[] = {
    {"midiIn", make<MidiIn>, kOrdinaryNode, kPolledRole | kOffAudioInputsRole},
    {"midiOut", make<MidiOut>, kOrdinaryNode, kOffAudioInputsRole},
    {"midiMessage", make<MidiMessage>},
    {"voiceAllocator", make<VoiceAllocator>},
};
// clang-format on
extern constinit const ObjectFamily kMidiObjects{kRows, __FILE__};

}  // namespace vek

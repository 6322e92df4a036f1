// The command language over real pipes: fixed replies and error texts, object commands, and
// the patch commands that the engine answers itself.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

// One step of a conversation: the text sent and the complete reply expected, compared character
// for character.
struct Exchange {
  const char* request;
  const char* reply;
};

// Sends the requests in order to the same engine, so a row may depend on objects and wires that
// earlier rows made. A mismatch is reported with its request and the remaining rows still run.
void expectExchanges(EngineProcess& engine, std::initializer_list<Exchange> exchanges) {
  for (const Exchange& e : exchanges)
    EXPECT_EQ(engine.ask(e.request), e.reply) << e.request;
}

// No row here leaves an object with id 5 behind, which separates two kinds of error. A request
// with too few fields, such as "_kin=5", fails in parsing even though object 5 does not exist;
// once complete, as "_kin=5,1065353216", it fails because the object is missing. The value
// 1065353216 is the decimal form of the bits of 1.0f.
TEST(CommandProtocol, FixedRepliesAndErrors) {
  // The path names two folders, and the "_vstdir" row expects only the first of them.
  EngineProcess engine(EngineProcess::Mode::Pipe, {}, {"VST_PATH=/opt/vst:/usr/lib/vst"});
  expectExchanges(
      engine,
      {
          {"_geterror", ""},
          {"_getkouts", ""},
          {"_xdversion", "145"},
          {"_xdfoo", "VekXtra():: the command 'foo' is not found."},
          {"_xdcache reset", "_xdcache reset"},
          {"_xdcache", "VekXtra():: the command 'cache' is not found."},
          {"_xdcache ftp://localhost/a.wav", "cache:: file is cached"},
          {"_xdgetPatchingError",
           "VekXtra():: warning, getPatchingError is not in use anymore, you can safely remove the "
           "command."},
          {"_nonsense", "_VekEngine:: command not found."},
          {"_openx", "_VekEngine:: command not found."},
          {"_help", "_help"},
          {"_vstdir", "/opt/vst"},
          {"_setinterqual 2", "_setinterqual 2"},
          {"_setsamplerate 48000", ""},
          {"_setsamplerate 0", "_setsamplerate():: can't have a samplerate of zero"},
          {"_setbuffersize 256", ""},
          {"_loadon", "_loadon"},
          {"_loadoff", "_loadoff"},
          {"_Vekd /usr/share/video", "_Vekd /usr/share/video"},
          {"_prx 0", "_prx 0"},
          {"_kin=5", "_Error: invalid parsing at kin."},
          {"_kin=5,1065353216", "_VekEngine::kinn(): object does not exist."},
          {"_kon=5,1065353216", "_Error: invalid parsing at kon."},
          {"_kon=5,1065353216,0", "_kon(): object does not exist"},
          {"_specs=5", "_Error:: getSpecs: object does not exist."},
          {"_delobj=5", "_Engine:: deleting object: object not found."},
          {"_newwire=1,40,2", "_Error: invalid parsing of new wire."},
          {"_delwire=1,40", "_Error: invalid parsing of new wire."},
          {"_newwire=1,40,2,20", "_Engine:: new wire: 'from' object does not exist."},
          {"_newobj=nosuchthing",
           "_Can't add new object: object does not exist or plugin not found."},
          {"_newobj=nr", "ok:-1"},
          {"_newobb??nr", "ok:-1"},
          {"7help", "_Engine:: conversate error: object not found."},
          {"_open", "ok"},
          {"_close", "ok"},
      });
}

TEST(CommandProtocol, VstDirectoryIsAnUnderscoreWhenUnset) {
  EngineProcess engine(EngineProcess::Mode::Pipe, {}, {"VST_PATH="});
  EXPECT_EQ(engine.ask("_vstdir"), "_");
}

TEST(CommandProtocol, ObjectsGetIdsAndCountsAndReuseIds) {
  EngineProcess engine;
  expectExchanges(engine,
                  {
                      {"_newobj=s_rate", "ok:0"},
                      {"_newobj=k_rate", "ok:1"},
                      {"_newobj=k-rate_not_a_name",
                       "_Can't add new object: object does not exist or plugin not found."},
                      {"_specs=1", ">>??"},
                      {"_delobj=0", "ok"},
                      {"_newobj=getinterqual", "ok:0"},
                      {"_newobb??getbuffersize", "ok:>>?? 2"},
                      {"7help", "_Engine:: conversate error: object not found."},
                      {"1help", "_Error: invalid parsing of object-specific string."},
                      {"1,help", "k_rate: sends the engine's blocks per second."},
                      {"1,abcdeanything", ""},
                      {"_inf 1 2 0", "any value: send the value again"},
                      {"_inf 9 2 0", "_inf 9 2 0"},
                      {"_newwire=0,40,1,20", "ok"},
                      {"_newwire=0,30,1,25", "_Engine problem: wire can never exist."},
                      {"_newwire=0,10,1,30", "_Engine:: new wire: wire provided backwards..."},
                      {"_delwire=0,40,1,20", "ok"},
                      {"_delwire=0,40,1,20", "ok"},
                      {"_kin=1,1065353216", "ok"},
                      {"_kon=1,1065353216,0", "ok"},
                      {"_kon=1,1065353216,10", "_Error: invalid parsing at kon."},
                      {"_cleanAll", "_cleanAll"},
                      {"_newobj=s_rate", "ok:0"},
                  });
}

// The last value has twenty digits and does not fit into 64 bits, yet it is accepted as well. The
// test covers the replies only, not which value reaches the object.
TEST(CommandProtocol, ValuesParseAsSixtyFourBitsAndKeepTheLowThirtyTwo) {
  EngineProcess engine;
  // 3212836864 and -1082130432 are the same 32 bits (-1.0); both must be accepted alike.
  expectExchanges(engine, {{"_newobj=s_rate", "ok:0"},
                           {"_kin=0,3212836864", "ok"},
                           {"_kin=0,-1082130432", "ok"},
                           {"_kin=0,99999999999999999999", "ok"}});
}

// An id or port code outside its range names nothing: it never wraps onto object 0 or port 40.
TEST(CommandProtocol, IdsAndPortCodesOutOfRangeAreNotFound) {
  EngineProcess engine;
  // Objects 0 and 1 exist so that a shortened number would hit something real. 4294967296 is 2^32
  // and 18446744073709551616 is 2^64, which both become 0 in 32 bits; 65536 becomes 0 in 16 bits.
  // 4294967336 is 2^32 + 40 and 4294967316 is 2^32 + 20, which would pass as the valid ports 40
  // and 20. The final "_specs=0" shows that neither delete request removed object 0.
  expectExchanges(
      engine, {{"_newobj=fader", "ok:0"},
               {"_newobj=fader", "ok:1"},
               {"_delobj=4294967296", "_Engine:: deleting object: object not found."},
               {"_delobj=18446744073709551616", "_Engine:: deleting object: object not found."},
               {"_specs=4294967296", "_Error:: getSpecs: object does not exist."},
               {"_specs=65536", "_Error:: getSpecs: object does not exist."},
               {"4294967296,help", "_Engine:: conversate error: object not found."},
               {"4294967296,abcdeget", "_Engine:: conversate error: object not found."},
               {"_kin=4294967296,0", "_VekEngine::kinn(): object does not exist."},
               {"_kon=4294967296,0,0", "_kon(): object does not exist"},
               {"_kon=0,0,4294967296", "_Error: invalid parsing at kon."},
               {"_newwire=4294967296,40,1,20", "_Engine:: new wire: 'from' object does not exist."},
               {"_newwire=0,4294967336,1,20", "_Engine problem: wire can never exist."},
               {"_newwire=0,40,1,4294967316", "_Engine problem: wire can never exist."},
               {"_inf 4294967296 2 0", "_inf 4294967296 2 0"},
               {"_prx 4294967296", "_prx 4294967296"},
               {"_specs=0", ">>??"}});
}

// Fader 0 is the source and faders 1 to 6 are possible targets, so each wire goes to a different
// object and only the number of wires on one output can be the reason for a refusal.
TEST(CommandProtocol, WireLimitsOverPipes) {
  EngineProcess engine;
  engine.ask("_newobj=fader");
  for (int k = 1; k <= 6; ++k)
    EXPECT_EQ(engine.ask("_newobj=fader"), "ok:" + std::to_string(k));
  // Port 40 is the first control output and 20 the first control input. These five wires fill the
  // output, and the sixth to object 6 must be refused.
  for (int k = 1; k <= 5; ++k)
    EXPECT_EQ(engine.ask("_newwire=0,40," + std::to_string(k) + ",20"), "ok");
  EXPECT_EQ(engine.ask("_newwire=0,40,6,20"),
            "_You can't have more than 5 lines out of one output (connections into objects in "
            "subpatches also count). Remove this wire (press CTRL+Z) and use an 'order' to use "
            "more.");
  // Port 41 would be a second control output, and a fader has just one. The error differs from
  // that of the full output, so the port is not mistaken for port 40.
  EXPECT_EQ(engine.ask("_newwire=0,41,6,20"),
            "_Error while making a new wire: the number of control outputs is not right.");
  // This goes from an input (10) to an output (30). Both objects exist, and it is the direction
  // that gets reported.
  EXPECT_EQ(engine.ask("_newwire=3,10,4,30"), "_Engine:: new wire: wire provided backwards...");
}

// The value sent to fader 0 runs 0, 1, 0, 1 and would then enter 0 for the third time, where it is
// stopped. The reply to "_kin" is still "ok", because the loop is reported through "_geterror" and
// not to the request that set it off.
TEST(CommandProtocol, AControlLoopIsReportedOnce) {
  EngineProcess engine;
  expectExchanges(engine, {{"_newobj=fader", "ok:0"},
                           {"_newobj=fader", "ok:1"},
                           {"_newwire=0,40,1,20", "ok"},
                           {"_newwire=1,40,0,20", "ok"},
                           {"_kin=0,1065353216", "ok"}});
  // Polled because nothing in the protocol tells when the control value has gone round; the reply
  // stays empty until then.
  std::string message = pollUntil([&] { return engine.ask("_geterror"); },
                                  [](const std::string& r) { return !r.empty(); });
  // Reported against the object whose third entry was refused: the one the loop started from.
  EXPECT_EQ(message, "Error: infinite loop detected in control flow.,0");
  // Reading the error also removed it, and the loop has not gone on to produce another.
  EXPECT_EQ(engine.ask("_geterror"), "");
}

TEST(CommandProtocol, RateObjectsSendAgainAfterASettingChanges) {
  EngineProcess engine;
  // Control values appear in replies as the signed decimal number of their 32 float bits, so 1.0f
  // would be written 1065353216.
  auto bits = [](float v) { return std::to_string(int32_t(std::bit_cast<uint32_t>(v))); };
  // The wire has to be there before the buffer size changes, since the fader is what shows that
  // k_rate has sent something. The fader starts at 0.000000.
  expectExchanges(engine, {{"_newobj=k_rate", "ok:0"},
                           {"_newobj=fader", "ok:1"},
                           {"1,abcdeA", "0.000000"},
                           {"_newwire=0,40,1,20", "ok"},
                           {"_setbuffersize 1024", ""}});
  // k_rate sends blocks per second: 44100 / 1024 = 43.06640625 at the sample rate the engine
  // starts with. The reply lists the fader's id, the bits of the value and a closing comma.
  std::string expected = "1," + bits(43.06640625f) + ",";
  EXPECT_EQ(pollUntil([&] { return engine.ask("_getkouts"); },
                      [](const std::string& r) { return !r.empty(); }),
            expected);
  // Only the sample rate changes now, and 48000 / 1024 = 46.875. The poll stops at the first reply
  // that is not empty, so it relies on the earlier value having been taken by the poll before.
  engine.ask("_setsamplerate 48000");
  EXPECT_EQ(pollUntil([&] { return engine.ask("_getkouts"); },
                      [](const std::string& r) { return !r.empty(); }),
            "1," + bits(46.875f) + ",");
}

}  // namespace
}  // namespace vek::test

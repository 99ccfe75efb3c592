// The choice of the next port to try, the port word's setters, the port a HostInetPort
// text names, and start-up's read of the recorded port.
#include <string>

#include "registry_fixture.h"
#include "server/port_choice.h"

namespace {

// Short names for the table below. These flags share one word with the port, whose number takes
// the low 16 bits.
constexpr uint32_t R = PORT_REBIND;
constexpr uint32_t S = PORT_RESELECT;

struct ChoiceCase {
  const char *what;
  uint32_t flags;  // StartupParameters flags
  uint16_t pref, low, high;
  // The port word before the call; expected_word is the word after it, flags included.
  uint32_t word;
  uint32_t expected_word;
  int expected_result;
};

class PortChoice : public kovatest::HermeticTest, public ::testing::WithParamInterface<ChoiceCase> {};

// The table counts on these numbers, so they are set here and do not depend on what TestInstance
// fills in.
void GiveDefaults(WorkingSet *ws) {
  ws->WBEMPort = 2301;
  ws->AgentPortLow = 49400;
  ws->AgentPortHigh = 49500;
  ws->StandalonePortLow = 49501;
  ws->StandalonePortHigh = 49600;
}

TEST_P(PortChoice, NextPortAndResult) {
  const ChoiceCase &c = GetParam();
  kovatest::TestInstance me(dir_.path(), "agent", 0, 1);
  GiveDefaults(me.get());
  me.parameters->Flags = c.flags;
  me.parameters->PreferredPort = c.pref;
  me.parameters->PortRangeLow = c.low;
  me.parameters->PortRangeHigh = c.high;
  me->Port = c.word;
  EXPECT_EQ(ChooseServerPort(me.get()), c.expected_result) << c.what;
  EXPECT_EQ(me->Port.load(), c.expected_word) << c.what;
}

// A word of 0 starts with the main port, then the range is walked upward: 0 gives 2301, 2301 gives
// 49400, 49400 gives 49401. Result 0 means there is no other port to try, as at 49500. PORT_REBIND
// keeps a port within the choices, so 49403 stays but 12345 gives way to 2301; PORT_RESELECT
// starts over. Both flags are cleared by the choice, while PORT_MAIN_ANSWERED survives it.
INSTANTIATE_TEST_SUITE_P(
    Table, PortChoice,
    ::testing::Values(ChoiceCase{"fresh", 0, 0, 0, 0, 0, 2301, 1}, ChoiceCase{"main held", 0, 0, 0, 0, 2301, 49400, 1},
                      ChoiceCase{"next agent", 0, 0, 0, 0, 49400, 49401, 1},
                      ChoiceCase{"end of range", 0, 0, 0, 0, 49500, 49500, 0},
                      ChoiceCase{"rebind keeps", 0, 0, 0, 0, R | 49403, 49403, 1},
                      ChoiceCase{"rebind outside chooses afresh", 0, 0, 0, 0, R | 12345, 2301, 1},
                      ChoiceCase{"reselect starts over", 0, 0, 0, 0, S | 49401, 2301, 1},
                      ChoiceCase{"reselect lands where it was", 0, 0, 0, 0, S | 2301, 2301, 0},
                      ChoiceCase{"stand-alone fresh", StartupStandalone, 2301, 0, 0, 0, 49501, 1},
                      ChoiceCase{"stand-alone end", StartupStandalone, 0, 0, 0, 49600, 49600, 0},
                      ChoiceCase{"main port first", StartupMainPortFirst, 49450, 49400, 49500, 0, 2301, 1},
                      ChoiceCase{"single port held", 0, 0, 49410, 49410, 49410, 49410, 0},
                      ChoiceCase{"pending bits stay", 0, 0, 0, 0, PORT_MAIN_ANSWERED | 49400,
                                 PORT_MAIN_ANSWERED | 49401, 1}),
    [](const ::testing::TestParamInfo<ChoiceCase> &info) { return "Case" + std::to_string(info.index); });

// The choice writes the values it settled on back into the parameters: with StartupMainPortFirst
// the preferred 49450 becomes 2301, and fields left at 0 receive the agent defaults.
TEST(PortChoiceDefaults, AreStoredInTheParameterCopy) {
  kovatest::TempDir dir;
  kovatest::TestInstance me(dir.path(), "agent", 0, 1);
  GiveDefaults(me.get());
  me.parameters->Flags = StartupMainPortFirst;
  me.parameters->PreferredPort = 49450;
  me.parameters->PortRangeLow = 49400;
  me.parameters->PortRangeHigh = 49500;
  ChooseServerPort(me.get());
  EXPECT_EQ(me.parameters->PreferredPort, 2301);
  kovatest::TestInstance fresh(dir.path(), "fresh", 0, 2);
  GiveDefaults(fresh.get());
  ChooseServerPort(fresh.get());
  EXPECT_EQ(fresh.parameters->PreferredPort, 2301);
  EXPECT_EQ(fresh.parameters->PortRangeLow, 49400);
  EXPECT_EQ(fresh.parameters->PortRangeHigh, 49500);
}

TEST(PortWord, SettersKeepWhatTheyDoNotName) {
  kovatest::TempDir dir;
  kovatest::TestInstance me(dir.path(), "agent", 0, 1);
  me->Port = PORT_RESELECT | PORT_REBIND | 49400;
  TnxKovaSetPortNumber(me.get(), 2301);
  EXPECT_EQ(me->Port.load(), PORT_RESELECT | PORT_REBIND | 2301u);
  // The second argument names the bits to set and the third those to clear; the number and
  // PORT_RESELECT are in neither and stay.
  TnxKovaChangePortBits(me.get(), PORT_MAIN_ANSWERED, PORT_REBIND);
  EXPECT_EQ(me->Port.load(), PORT_RESELECT | PORT_MAIN_ANSWERED | 2301u);
  // 0x12345 is stored as 0x2345; its top digit would otherwise spill into the flag bits.
  TnxKovaSetPortNumber(me.get(), 0x12345);  // only the low 16 bits are a port
  EXPECT_EQ(me->Port.load(), PORT_RESELECT | PORT_MAIN_ANSWERED | 0x2345u);
}

// The whole text must be digits with a value up to 65535, and anything else gives 0. Blanks, signs
// and trailing letters are refused, though strtol would accept them.
TEST(HostInetPort, OnlyDigitsOfAPortNameOne) {
  struct {
    const char *text;
    int port;
  } cases[] = {{"2301", 2301}, {"49400", 49400}, {"65535", 65535}, {"1", 1},  {"0", 0},
               {"-1", 0},      {"65536", 0},     {"123456", 0},    {"", 0},   {"23x", 0},
               {" 23", 0},     {"+23", 0}};
  for (const auto &c : cases) EXPECT_EQ(TnxKovaHostInetPortNumber(c.text), c.port) << c.text;
  EXPECT_EQ(TnxKovaHostInetPortNumber(nullptr), 0);
}

// Start-up writes its own record right after this read: without the recorded port
// in the word the write would store 0, and the configure step could neither give a
// restarted agent its port back nor see a second instance of the name.
TEST(StartupRead, TakesTheRecordedPortIntoTheWord) {
  kovatest::TempDir dir;
  kovatest::TestInstance me(dir.path(), "agentA", 0, 0);
  KOVDHeader header;
  snprintf(header.ComputerName, sizeof header.ComputerName, "TESTHOST");
  KOVARecord own;
  // The case differs from the instance's "agentA" on purpose: the record must still be recognised,
  // and it is written back in the instance's own spelling.
  snprintf(own.Name, sizeof own.Name, "AGENTA");
  own.InstanceNumber = 0x77;
  // Only the low half, 49403, may reach the port word; the upper half would otherwise be taken for
  // flags.
  own.Port = 0xABCD0000u | 49403;
  KOVARecord other;
  snprintf(other.Name, sizeof other.Name, "other");
  other.InstanceNumber = 0x78;
  other.Port = 49404;
  std::vector<uint8_t> bytes;
  EncodeKOVDHeader(header, bytes);
  EncodeKOVARecord(own, bytes);
  EncodeKOVARecord(other, bytes);
  ASSERT_TRUE(kovatest::WriteFile(dir / "TNXKOVD.CFG", kovatest::Text(bytes)));
  // A flag set before the read must still be there once the recorded port has been taken in.
  me->Port = PORT_REBIND;
  // Both calls run under one hold of CS_SERVER, so no other holder of it can come between them.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaTakeOverConfiguration(me.get());
  TnxKovaRunConfigurationPass(me.get());
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  // The identifier comes from the instance's own record, 0x77, and not from its neighbour's 0x78.
  EXPECT_EQ(me->ConfigurationId, 0x77u);
  EXPECT_EQ(me->Port.load(), PORT_REBIND | 49403u);
  ConfigurationView view = ParseConfiguration(kovatest::Bytes(kovatest::ReadFile(dir / "TNXKOVD.CFG")));
  // back() on an empty vector is undefined, so this must stop the test. The instance's record was
  // first in the file and is expected last after the rewrite.
  ASSERT_FALSE(view.Records.empty());
  EXPECT_STREQ(view.Records.back().Name, "agentA");
  EXPECT_EQ(view.Records.back().Port, 49403u);
}

}  // namespace

// An instance for the option tests: the security instance with four addresses, their
// discovery arrays and a log directory, and the option hooks installed. Every test
// starts from a reset.
#pragma once

#include <string>

#include "foundation/foundation.h"
#include "security/ip_ranges.h"
#include "security/option_tables.h"
#include "security/user_options.h"
#include "security_fixture.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"

namespace kovatest {

class OptionsTest : public HermeticTest {
 protected:
  SecurityInstance instance{dir_.path()};
  WorkingSet *ws = instance.get();
  std::string log = dir_ / "log";

  void SetUp() override {
    InstallOptionHooks();
    ws->AddressCount = 4;
    ws->DiscoveryInterval = TnxKovaCallocArray<int32_t>(&ws->MemoryRoot, &ws->MemoryGroup, 4, "test", __LINE__);
    ws->DiscoveryGroups = TnxKovaCallocArray<int32_t>(&ws->MemoryRoot, &ws->MemoryGroup, 4, "test", __LINE__);
    WriteFile(log + "/.keep", "");
    ws->RequestLog = log.data();
    ResetUserOptions(ws);
    SetPoolString(&ws->UserOptions, "", &ws->MemoryRoot, &ws->MemoryGroup, "test", __LINE__);
  }
  void TearDown() override {
    ResetUserOptions(ws);
    TnxKovaServerHooks = kDefaultServerHooks;
  }

  int Apply(const char *key, const char *value) { return TnxKovaConfigureUserOptions(ws, key, value); }
  std::string Options() const { return ws->UserOptions ? ws->UserOptions : "(none)"; }
  uint32_t Flags() const { return ws->Flags.load(); }
};

}  // namespace kovatest

// An instance for the ini file tests: a WorkingSet in its own memory root whose agent
// directory and configuration base lie in the test's directory, with the option and
// ini hooks installed and the options reset.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents/ini_files.h"
#include "agents/ini_lines.h"
#include "foundation/foundation.h"
#include "security/user_options.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {

class IniTest : public HermeticTest {
 protected:
  std::unique_ptr<WorkingSet> owned = std::make_unique<WorkingSet>();
  std::unique_ptr<StartupParameters> parameters = std::make_unique<StartupParameters>();
  WorkingSet *ws = owned.get();
  std::string agent = dir_ / "agent";
  std::string base = dir_ / "base";

  void SetUp() override {
    ws->Size = sizeof(WorkingSet);
    ws->Parameters = parameters.get();
    ws->ConfigurationFile = -1;
    ws->Socket = -1;
    ws->WBEMPort = kWbemPort;
    ws->Port = uint32_t(kAgentPortLow);
    parameters->Size = sizeof(StartupParameters);
    snprintf(parameters->ExtensionBase, sizeof parameters->ExtensionBase, "%s", agent.c_str());
    snprintf(parameters->WBEMDirectory, sizeof parameters->WBEMDirectory, "%s", base.c_str());
    mkdir(agent.c_str(), 0755);
    mkdir(base.c_str(), 0755);
    mkdir((base + "/homepage").c_str(), 0755);
    void *first = TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, 16, "test", __LINE__);
    TnxKovaFreeMemory(first, "test", __LINE__);
    InstallOptionHooks();
    InstallIniHooks();
    ResetUserOptions(ws);
  }
  void TearDown() override {
    ResetUserOptions(ws);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaFreePools(ws->MemoryRoot, "test", __LINE__);
  }

  std::string AgentFile() const { return agent + "/tnxkovd.ini"; }
  std::string General() const { return base + "/homepage/tnxkovd.ini"; }
  std::string Security() const { return base + "/homepage/tnxkovdx.ini"; }
  // The configuration section of an ini file with these lines.
  static std::string Section(const std::string &lines) { return "[KOVDConfiguration]\r\n" + lines; }
  std::string Options() const { return ws->UserOptions ? ws->UserOptions : "(none)"; }
  // Forgets the options as a new instance would, then loads the files.
  void FreshLoad() {
    ResetUserOptions(ws);
    if (ws->UserOptions) TnxKovaFreeMemory(ws->UserOptions, "test", __LINE__);
    ws->UserOptions = nullptr;
    if (ws->IniBuffers[0]) TnxKovaFreeMemory(ws->IniBuffers[0], "test", __LINE__);
    ws->IniBuffers[0] = nullptr;
    TnxKovaLoadIniFiles(ws);
  }
};

}  // namespace kovatest

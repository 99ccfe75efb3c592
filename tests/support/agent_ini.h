// The agent's own "tnxkovd.ini" for tests that state their options: written 0600 into
// the extension base, with the given lines in its configuration section.
#pragma once

#include <string>

#include "test_env.h"

namespace kovatest {

// lines are "Key=value" lines, each ended by CR LF (or LF).
inline bool WriteAgentIni(const std::string &extensionBase, const std::string &lines) {
  return WriteFile(extensionBase + "/tnxkovd.ini", "[KOVDConfiguration]\r\n" + lines, 0600);
}

// The options of an instance whose pages are open to anonymous users.
inline bool WriteAnonymousAgentIni(const std::string &extensionBase) {
  return WriteAgentIni(extensionBase, "AnonymousAccess=enabled\r\n");
}

}  // namespace kovatest

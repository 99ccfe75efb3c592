// An agent's ini text of any shape read for its [CommonHomePage] values: the reader
// never reads past the text, and every value it keeps is a non-empty line part shorter
// than its 300-byte field.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agents/agent_config.h"
#include "server/agent_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  AgentIniFile ini{};
  ParseIni(nullptr, text.c_str(), &ini);
  char *values[] = {ini.Name, ini.Description, ini.Version, ini.NavigationFile,
                    ini.HelpContents, ini.HelpIndex, ini.HelpSearch};
  for (char *value : values) {
    if (value == nullptr) continue;
    const size_t length = strlen(value);
    if (length == 0 || length >= 300 || strpbrk(value, "\r\n") != nullptr) abort();
    free(value);
  }
  return 0;
}

// Fuzz target: the configuration file reader and the composer of a write over any
// bytes.
#include <cstddef>
#include <cstdint>

#include "server/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  ConfigurationView view = ParseConfiguration(bytes);
  ConfigurationCompose compose;
  compose.OwnName = "agent";
  compose.OwnPort = 49400;
  compose.ExtensionFileExists = [](uint32_t instance) { return (instance & 1) != 0; };
  compose.Withdraw = [](uint32_t) {};
  int counted = 0;
  std::vector<uint8_t> out = ComposeConfiguration(bytes, view, compose, counted);
  // What was written reads back.
  ConfigurationView again = ParseConfiguration(out);
  if (!again.HasHeader || again.Records.size() != size_t(counted)) __builtin_trap();
  return 0;
}

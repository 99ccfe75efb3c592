// A server instance for the configuration and registry tests: a WorkingSet with its
// own memory root, a parameter copy whose base is the test's directory, and helpers to
// build extension records and stored images.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/byte_codec.h"
#include "foundation/os_locks.h"
#include "foundation/pool.h"
#include "server/config_file.h"
#include "server/extension_file.h"
#include "server/extension_registry.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {

// Builds a WorkingSet by hand, with parameters and a memory root of its own, and offers calls to
// run configuration passes on it and look at its extension list. The instance owns both records,
// and the WorkingSet points into the parameters and the cache string, so all three must live
// equally long. The destructor empties the list before it frees the pools. The free functions
// build extension records and read numbers and text out of stored bytes.
struct TestInstance {
  std::unique_ptr<WorkingSet> ws = std::make_unique<WorkingSet>();
  std::unique_ptr<StartupParameters> parameters = std::make_unique<StartupParameters>();
  std::string cache;

  TestInstance(const std::string &base, const char *name, int port, uint32_t instance) {
    WorkingSet &w = *ws;
    w.Size = sizeof(WorkingSet);
    w.MajorVersion = 5;
    w.MinorVersion = 94;
    w.FinalRelease = 1;
    w.Parameters = parameters.get();
    w.ConfigurationFile = -1;
    w.Socket = -1;
    w.OrphanCountdown = -1;
    w.ConfigurationId = instance;
    snprintf(w.SystemName, sizeof w.SystemName, "TESTHOST");
    snprintf(w.DeviceId, sizeof w.DeviceId, "TESTHOST");
    snprintf(w.HostName, sizeof w.HostName, "testhost");
    w.HostNetIp = htonl(INADDR_LOOPBACK);
    w.Port = uint32_t(port);
    parameters->Size = sizeof(StartupParameters);
    snprintf(parameters->KOVAName, sizeof parameters->KOVAName, "%s", name);
    snprintf(parameters->WBEMDirectory, sizeof parameters->WBEMDirectory, "%s", base.c_str());
    snprintf(parameters->ExtensionBase, sizeof parameters->ExtensionBase, "%s/agent", base.c_str());
    cache = base + "/cache";
    // This points into the string member itself, so cache must not be reassigned or resized once
    // the constructor has run.
    w.ClientCache = cache.data();
    // A root of its own, so the test can free everything at the end.
    void *first = TnxKovaCallocMemory(&w.MemoryRoot, &w.MemoryGroup, 1, 16, "test", __LINE__);
    // The allocation was made for the root and group it is given by address; the block itself is
    // not needed.
    TnxKovaFreeMemory(first, "test", __LINE__);
  }
  ~TestInstance() {
    // The references go one by one from the head under CS_SERVER, and only then are the pools
    // freed. The WorkingSet is released after this body, so it is still there for both steps.
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    while (ws->Extensions) RemoveIsapiReference(ws.get(), ws->Extensions, 0);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    TnxKovaFreePools(ws->MemoryRoot, "test", __LINE__);
  }
  WorkingSet *operator->() { return ws.get(); }
  WorkingSet *get() { return ws.get(); }

  // A pass as the callers run it: CS_SERVER, then the read and the write.
  void Pass() {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    TnxKovaReadConfiguration(ws.get());
    TnxKovaWriteConfiguration(ws.get());
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  std::string ExtensionFile(uint32_t instance) { return TnxKovaExtensionFilePath(ws.get(), instance); }
  // Neither this nor Named takes CS_SERVER, so no other thread may change the list meanwhile.
  size_t ExtensionCount() {
    size_t n = 0;
    for (KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) ++n;
    return n;
  }
  KOVAIsapiReference *Named(const char *name) {
    for (KOVAIsapiReference *r = ws->Extensions; r; r = r->Next)
      if (strcmp(r->Name, name) == 0) return r;
    return nullptr;
  }
};

inline KOVAIsapiExtension MakeExtension(const char *name) {
  KOVAIsapiExtension e{};
  e.Size = sizeof e;
  snprintf(e.Name, sizeof e.Name, "%s", name);
  return e;
}

inline std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }
inline std::string Text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }
// All four bytes must lie inside: with 10 bytes, offset 6 is read and offset 7 gives 0xDEAD.
inline uint32_t U32At(const std::string &bytes, size_t offset) {
  return offset + 4 <= bytes.size() ? kova::LoadU32(reinterpret_cast<const uint8_t *>(bytes.data()) + offset) : 0xDEAD;
}
// An offset at or past the end gives a marker text, so a missing field differs from an empty one.
// Without a NUL the text runs to the full width or the end of the bytes.
inline std::string TextAt(const std::string &bytes, size_t offset, size_t width) {
  if (offset >= bytes.size()) return "<none>";
  std::string field = bytes.substr(offset, width);
  return field.substr(0, field.find('\0'));
}

}  // namespace kovatest

// Process-wide start and the server's hooks for the calls that point upward.
#include "foundation/os_system.h"

#include <atomic>

#include "foundation/os_locks.h"

namespace {

// Each entry on its own, so a reader on another thread never sees a torn record.
std::atomic<decltype(OSServerHooks::IsPortBound)> g_is_port_bound{nullptr};
std::atomic<decltype(OSServerHooks::AreWeListening)> g_are_we_listening{nullptr};
std::atomic<decltype(OSServerHooks::OpenDebugFile)> g_open_debug_file{nullptr};

}  // namespace

void OSSetServerHooks(const OSServerHooks *hooks) {
  g_is_port_bound.store(hooks ? hooks->IsPortBound : nullptr);
  g_are_we_listening.store(hooks ? hooks->AreWeListening : nullptr);
  g_open_debug_file.store(hooks ? hooks->OpenDebugFile : nullptr);
}

int OSInitialize(const StartupParameters *parameters, const char *label, int line) {
  OSInitializeCriticalSections(label, line);
  auto open_debug_file = g_open_debug_file.load();
  return open_debug_file ? open_debug_file(parameters, label, line) : 0;
}

int OSIsPortBound(int port, WorkingSet *ws) {
  auto hook = g_is_port_bound.load();
  return hook ? hook(port, ws) : 0;
}

int OSAreWeListening(int port, WorkingSet *ws) {
  auto hook = g_are_we_listening.load();
  return hook ? hook(port, ws) : 0;
}

void *OSLoadLibrary(const char *) { return nullptr; }

void *OSGetProcAddress(void *, const char *) { return nullptr; }

// Process-wide start, the server's answers to the foundation's upward calls, and
// modules (none are ever loaded).
#pragma once

struct StartupParameters;
struct WorkingSet;

// The server installs these; the foundation calls up through them. A null entry (or
// none installed) answers 0 and does nothing.
struct OSServerHooks {
  int (*IsPortBound)(int port, WorkingSet *ws);
  int (*AreWeListening)(int port, WorkingSet *ws);
  // Opens the debug file for these parameters; its result is OSInitialize's.
  int (*OpenDebugFile)(const StartupParameters *parameters, const char *label, int line);
};

// Copies the hooks; null removes them all.
void OSSetServerHooks(const OSServerHooks *hooks);

// The first instance's process-wide start: the numbered locks, then the debug file.
int OSInitialize(const StartupParameters *parameters, const char *label, int line);

int OSIsPortBound(int port, WorkingSet *ws);
int OSAreWeListening(int port, WorkingSet *ws);

// This layer loads no libraries: always null, so an extension registered by file name
// without entry points stays unloaded.
void *OSLoadLibrary(const char *path);
// Null for every module this layer could have loaded.
void *OSGetProcAddress(void *module, const char *name);

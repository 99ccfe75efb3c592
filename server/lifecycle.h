// Internals of the life cycle that other server modules and tests use: the live
// instance set, the counters, the start-up sleeper, the configure step and the plain
// listener's entry.
#pragma once

#include <cstdint>

#include "tnxkova/lifecycle.h"

struct WorkingSet;

// True while ws is a started (or starting) instance of this process that has not
// been shut down to the end. Shutdown, signal and wait on other handles do nothing.
bool TnxKovaIsLiveInstance(const WorkingSet *ws);

// The process-wide instance counter; IncrementInstanceCount returns the new value,
// DecrementInstanceCount never goes below 0 and returns the new value.
int IncrementInstanceCount();
int DecrementInstanceCount();
int TnxKovaInstanceCount();
int TnxKovaUnloadBlockCount();

// The waits of start-up (5000 ms after the process's first instance, 1000 ms between
// attempts) go through this sleeper, which tests replace to count them. NULL restores
// the real one.
typedef void (*StartupSleeper)(unsigned milliseconds);
void TnxKovaSetStartupSleeper(StartupSleeper sleeper);

// Start-up starts its plain listener thread through this starter (the arguments and
// result of OSStartThread: -1 when no thread started), which tests replace to make the
// start fail. NULL restores OSStartThread.
typedef intptr_t (*ListenerThreadStarter)(const char *name, void (*entry)(void *), unsigned stack_size,
                                          void *argument);
void TnxKovaSetListenerThreadStarter(ListenerThreadStarter starter);

// A random number for instance and installation ids; safe on any thread.
uint32_t TnxKovaRandomNumber();

// Equal texts, ASCII letters compared without case whatever the locale.
bool EqualNoCase(const char *a, const char *b);

// Removes every trailing '/' and '\' from text.
void StripTrailingSlashes(char *text);

// The configure step. Flags: 1 verify that no instance of the same name answers on the
// recorded port (result 5), 2 choose and bind the port, 4 rebind only (no
// configuration), 8 no reload of the other instances' extensions. A non-zero incoming
// result is handed back at once; otherwise the result of the step.
constexpr unsigned CONFIGURE_VERIFY = 0x1;
constexpr unsigned CONFIGURE_BIND = 0x2;
constexpr unsigned CONFIGURE_REBIND_ONLY = 0x4;
constexpr unsigned CONFIGURE_NO_RELOAD = 0x8;
int TnxKovaConfigureHTTPServer(WorkingSet *ws, unsigned flags, int result);

// The plain listener thread "KOVAConnection": its argument is the WorkingSet. It
// signals StartedEvent once it runs; when its socket is shut down it clears
// ListenerThread and signals ListenerEndedEvent, both under CS_SERVER, and closes its
// descriptor.
void TnxKovaPlainListener(void *ws);


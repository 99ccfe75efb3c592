// The instance's port: the choice of the next port to try, the bind of the listening
// socket, and the two functions through which every change of the port word goes.
#pragma once

#include <cstdint>

struct WorkingSet;

// Both with CS_SERVER held by the caller. SetPortNumber replaces the low 16 bits of the
// port word and keeps its bits; ChangePortBits sets and clears bits of the word.
void TnxKovaSetPortNumber(WorkingSet *ws, int port);
void TnxKovaChangePortBits(WorkingSet *ws, uint32_t set, uint32_t clear);

// Sets the port word to the next port to try (and writes the port defaults into the
// parameter copy); 1 when the port changed or the rebind bit made it stay, else 0.
// The caller holds CS_SERVER.
int ChooseServerPort(WorkingSet *ws);

// Creates, binds and listens the instance's socket (into ws->Socket) on the chosen
// port, moving on while ports are held; 0 or a socket error code. Takes CS_SERVER for
// its whole run, its one-second retry sleeps included.
int ConnectPort(WorkingSet *ws);

// The one-second sleeps of ConnectPort and the scheduler's tick go through this
// sleeper, which tests replace to count them. NULL restores the real one.
typedef void (*PortSleeper)(unsigned milliseconds);
void TnxKovaSetPortSleeper(PortSleeper sleeper);
void TnxKovaPortSleep(unsigned milliseconds);

// The port a HostInetPort text names: its digits as 1-65535, else 0 (nobody's port).
int TnxKovaHostInetPortNumber(const char *text);

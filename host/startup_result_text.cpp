// The meanings of the start-up results and of the socket errors start-up passes on.
#include "startup_result_text.h"

#include "tnxkova/lifecycle.h"

// Returns string literals, so the caller frees nothing. Results not listed, such as 10061, read
// "socket error"; the host therefore prints the number beside the text.
const char *StartupResultText(int result) {
  switch (result) {
    case KOVA_STARTUP_OK: return "started";
    case KOVA_STARTUP_NO_MEMORY: return "pool memory exhausted";
    case KOVA_STARTUP_BASE_NOT_WRITABLE: return "the configuration base cannot be written";
    case KOVA_STARTUP_BAD_PARAMETERS: return "bad start-up parameters";
    case KOVA_STARTUP_TLS_FAILED: return "the TLS library could not be initialised";
    case KOVA_STARTUP_ALREADY_RUNNING: return "an instance of the same name already answers on its port";
    case KOVA_STARTUP_NO_HOST_ENTRY: return "neither the host name nor 127.0.0.1 resolves";
    case KOVA_STARTUP_NOT_NT: return "the operating system is not supported";
    case KOVA_STARTUP_CLOCK_INVALID: return "the system clock is not valid";
    // From here on the cases are Winsock error numbers written as plain values, because the
    // platform's own errno constants have other values. A new one needs its own case to get a
    // specific text.
    case 10013: return "access denied";
    case 10048: return "address in use";
    case 10049: return "address not available";
    default: return "socket error";
  }
}

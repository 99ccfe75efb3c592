// The meaning of a start-up result, for the host's messages.
#pragma once

// A short text for a KOVAStartupHTTPServer result ("address in use" for 10048); never
// NULL.
const char *StartupResultText(int result);

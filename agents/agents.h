// The installer of the agents folder's entries into the server's hooks.
#pragma once

void InstallAgentHooks();

// Binds the built-in extension "/" and its procedure. Not yet installed at start-up:
// callers that want the built-in routes (tests) call it themselves.
void InstallProxyExtensionHooks();

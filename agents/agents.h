// The installer of the agents folder's entries into the server's hooks.
#pragma once

void InstallAgentHooks();

// Binds the built-in extension "/" and its procedure (part of InstallAgentHooks).
void InstallProxyExtensionHooks();

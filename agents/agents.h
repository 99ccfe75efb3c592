// The installer of the agents folder's entries into the server's hooks.
#pragma once

void InstallAgentHooks();

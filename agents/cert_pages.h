// The administrator's certificate pages and the installer of the trust code's entries
// in the server's hooks.
#pragma once

// Sets the agent-configuration build and delete and InitializeClientSSLContext.
void InstallCertPageHooks();

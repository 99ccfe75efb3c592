// The administrator's certificate pages and the installer of the trust code's entries
// in the server's hooks.
#pragma once

// Sets InitializeClientSSLContext.
void InstallCertPageHooks();

// The per-request user check and the installer that puts the security folder's
// entries into the server's hook tables.
#pragma once

// Fills the server's hooks with the users file, the session tests and the user check.
// The library's start-up runs it through the installer list; programs on the static
// archive call it themselves.
void InstallUserHooks();

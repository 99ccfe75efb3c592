// The installer of the option values, flag states and IP sets that the page engine's
// tags read through the server's hooks.
#pragma once

// Programs on the static archive call it themselves.
void InstallTagValueHooks();

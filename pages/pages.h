// What the page engine offers the layers above it and the programs that link the
// static archive: the installation of its entries in the server's hook tables.
#pragma once

// Writes the engine's entries into TnxKovaServerHooks and TnxKovaMappingHooks. The
// first start-up of the process runs it; programs linked with the static archive
// call it themselves where they want the engine.
void InstallPageHooks();

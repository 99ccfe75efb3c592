// The calls of the life cycle into modules that come later on the request road or in
// higher layers: each is a function pointer with an empty default, which the module
// that provides the step installs (or replaces the default of) when it lands.
// Replace a default rather than adding calls around the life cycle.
#pragma once

struct WorkingSet;

struct ServerHooks {
  // Start-up, with CS_SERVER held: read the shared configuration file and take over
  // the instance's identity; write it with the instance's record.
  void (*ReadConfiguration)(WorkingSet *ws);
  void (*WriteConfiguration)(WorkingSet *ws);
  // Withdraws the record of name (the instance's own KOVAName at an uninstalling
  // shutdown) from the shared configuration file. CS_SERVER is not held.
  void (*WithdrawRecord)(WorkingSet *ws, const char *name);

  // Configure step: reset the user options, read the ini files, read the ACL file.
  void (*ResetUserOptions)(WorkingSet *ws);
  void (*LoadIniFiles)(WorkingSet *ws);
  void (*ReadAclFile)(WorkingSet *ws);
  // Builds (configure step) and deletes (shutdown of the main-port instance) the agent
  // configuration.
  void (*BuildAgentConfiguration)(WorkingSet *ws);
  void (*DeleteAgentConfiguration)(WorkingSet *ws);
  // Starts the scheduler thread; 0 or a start-up result.
  int (*StartScheduler)(WorkingSet *ws);

  // Allocates the per-address arrays of the settings form and the discovery code
  // (all but DiscoverySockets, DiscoveryInterval and AddressTexts); 0 or 1 (memory).
  int (*AllocateAddressArrays)(WorkingSet *ws);

  // Builds and frees the client TLS context.
  void (*BuildClientSslContext)(WorkingSet *ws);
  void (*FreeClientSslContext)(WorkingSet *ws);

  // Registers the built-in extension "/" (with CS_SERVER held); 0 on success.
  int (*RegisterRootExtension)(WorkingSet *ws);
  // Calls every registered extension's TerminateExtension (with CS_SERVER held).
  void (*TerminateExtensions)(WorkingSet *ws);

  // Shutdown: stop the TLS listener; abort the sockets of current requests (with
  // CS_SERVER held); signal the file-search thread.
  void (*StopSslListener)(WorkingSet *ws);
  void (*AbortConnections)(WorkingSet *ws);
  void (*SignalFileSearch)(WorkingSet *ws);

  // Home-page files and old debug files.
  void (*ExamineHomePageFiles)(WorkingSet *ws);
  void (*DeleteOldDebugFiles)(WorkingSet *ws);
};

// The hooks in force; tests may replace single entries and restore them.
extern ServerHooks TnxKovaServerHooks;
// The empty defaults, for restoring.
extern const ServerHooks kDefaultServerHooks;

// The steps of a settings change that take locks coming before CS_NAMEDFORM or ask
// other instances: a page that names its form holds that lock while its tags apply
// settings, so they are recorded in the request and run once the form step has left
// the lock, before the response is sent.
#pragma once

#include <cstdint>

struct HttpRequest;

// Bits of HttpRequest.DeferredSettingsSteps.
enum SettingsStep : uint32_t {
  SETTINGS_STEP_LOGIN_IN_PROGRESS = 0x1,  // TnxKovaServerHooks.SetLoginInProgress
  SETTINGS_STEP_SAVE_OPTIONS = 0x2,       // SaveIniFiles, then StartScheduler
};

// Runs and clears the recorded steps; no numbered lock may be held.
void TnxKovaRunDeferredSettingsSteps(HttpRequest *request);

// The settings steps left for the end of a named-form step.
#include "server/settings_steps.h"

#include "server/http_request.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

// Runs a request's recorded settings steps, login first and the ini files before the scheduler,
// after copying and clearing the bits, so that a nested or second call finds zero and repeats
// nothing.
void TnxKovaRunDeferredSettingsSteps(HttpRequest *request) {
  if (request == nullptr || request->DeferredSettingsSteps == 0) return;
  const uint32_t steps = request->DeferredSettingsSteps;
  request->DeferredSettingsSteps = 0;
  if (steps & SETTINGS_STEP_LOGIN_IN_PROGRESS) TnxKovaServerHooks.SetLoginInProgress(request);
  if (steps & SETTINGS_STEP_SAVE_OPTIONS) {
    TnxKovaServerHooks.SaveIniFiles(request->WorkingSet);
    TnxKovaServerHooks.StartScheduler(request->WorkingSet);
  }
}

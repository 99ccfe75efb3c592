// The settings form: form data of the server's settings pages, of management servers
// that register themselves, and of the CIM-XML provider, applied to the running
// server (login requirement, login redirect, device id, management-server
// registrations and states, user options).
#pragma once

#include "tnxkova/isapi.h"

// Applies formData, fields split at '&' (each ends at '&', CR or LF). Returns 1, or
// 1015 (HSE_STATUS_AUTHORIZATION) when the caller is to send the login page.
// loginPage (260 bytes) or NULL is cleared first and may receive the login page's path.
// formData is never changed. The request's own form data (the text GetFormData
// returned) is applied once per request: a later call answers as the first did and
// applies nothing. Any other text applies on every call.
//
// Fields that change a server setting (LoginRequired, "Server:", options, and
// "DeviceId=" once the id was set) apply only for an administrator's same-origin POST;
// the others are open to anyone.
int SetObjectWorkingSet(EXTENSION_CONTROL_BLOCK *ecb, const char *formData, char *loginPage);

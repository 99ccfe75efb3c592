// The CIM-XML entry point "/proxy/cimom" of the built-in extension.
#pragma once

#include "tnxkova/isapi.h"

// Answers a CIM-XML request; 0 when it wrote nothing, so the mapped path is sent.
int ProcessProxyCimomRequest(EXTENSION_CONTROL_BLOCK *ecb);

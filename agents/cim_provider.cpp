// The CIM-XML entry point: no CIM operation is served yet, so the request's mapped path
// is sent as for any page of "/".
#include "agents/cim_provider.h"

int ProcessProxyCimomRequest(EXTENSION_CONTROL_BLOCK *) { return 0; }

// The refresh of the client TLS context after a change of the trust list: the CA file,
// the context, and the notices that tell the other instances to reload theirs.
#pragma once

struct WorkingSet;

void InitializeClientSSLContext(WorkingSet *ws);

// Where the users file of an instance lives: "TNXKOVD.ACL" in the configuration base.
#pragma once

struct WorkingSet;

constexpr int kAclFileNameBytes = 260;

// Formats "%s/TNXKOVD.ACL" with the configuration base into buffer (260 bytes) and
// returns it; an empty text when the name would not fit.
char *TnxKovaGetAclFileName(WorkingSet *ws, char *buffer);

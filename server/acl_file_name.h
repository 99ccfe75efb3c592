// The path of the users file of an instance.
#pragma once

struct WorkingSet;

constexpr int kAclFileNameSize = 260;

// "<configuration base>/TNXKOVD.ACL" into buffer (kAclFileNameSize bytes, cut to fit);
// returns buffer.
char *TnxKovaGetAclFileName(const WorkingSet *ws, char *buffer);

// The main-port instance's pruning of its proxied extension records.
#pragma once

struct WorkingSet;

// Removes ghost, duplicate and partnerless records; 1 when it removed any. Takes
// CS_SERVER.
int cleanUpIsapiList(WorkingSet *ws);

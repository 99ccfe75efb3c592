// The reader count of the connection list: while it is raised, a request thread that
// ends keeps its record, so a walk may look at the nodes' current requests.
#pragma once

struct WorkingSet;

// Raise and drop the WorkingSet's list-walker count under CS_SERVER.
void EnterConnectionListRead(WorkingSet *ws);
void LeaveConnectionListRead(WorkingSet *ws);

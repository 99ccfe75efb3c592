// The agent configuration in its smallest form: one record without agents, whose trust
// list is loaded from "certs" after each build.
#pragma once

struct WorkingSet;

void BuildAgentConfiguration(WorkingSet *ws);
void DeleteAgentConfiguration(WorkingSet *ws);

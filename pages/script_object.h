// Script shapes of the JavaScript object tags: an array with its constructor, rows and
// count, and a single object; every text member is escaped for a double-quoted
// script string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

// One member value: a number ("%d") or a text (escaped, in double quotes).
struct ScriptValue {
  static ScriptValue Number(int64_t value);
  static ScriptValue Text(std::string_view text);
  std::string Written;
};

// "function Object<name>(\r\nA,\r\nB)\r\n{\r\nthis.A = A;\r\n...}\r\n<name> = new
// Array();\r\nvar <name>Count = 0;\r\n".
std::string ArrayConstructor(const char *name, const std::vector<const char *> &members);
// "<name>[index] = new Object<name>(v1,\r\nv2);\r\n".
std::string ArrayRow(const char *name, int index, const std::vector<ScriptValue> &values);
std::string ArrayCount(const char *name, int count);
// "function Object<name>()\r\n{\r\nthis.A = a;\r\n...}\r\n<name> = new Object<name>();\r\n".
std::string SingleObject(const char *name, const std::vector<const char *> &members,
                         const std::vector<ScriptValue> &values);
// The help paragraph of a single object: its name and members.
std::string ObjectHelp(const char *name, const std::vector<const char *> &members);

// A date "%m/%d/%Y %H:%M" and a time of day "%H:%M" in UTC; the dashes for 0.
std::string UtcDate(time_t time);
std::string UtcTimeOfDay(time_t time);
// An IPv4 address (network byte order) as the signed number of its octets read
// lowest first.
int32_t AddressNumber(uint32_t address);
// '\' as '/'.
std::string SlashPath(std::string_view text);
// Prints text through the callback (nothing for an empty text).
void PrintText(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const std::string &text);

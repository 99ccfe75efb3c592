// Script shapes of the JavaScript object tags.
#include "pages/script_object.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/text_escape.h"

// Builds JavaScript source as strings, which the object tags can print piece by piece. For an
// array the constructor text must reach the page first, since it defines the function that the
// rows call and starts the count at 0; the count text then assigns the final number. Values arrive
// already written as script, so the builders join them without further escaping.
ScriptValue ScriptValue::Number(int64_t value) { return ScriptValue{std::to_string(value)}; }

ScriptValue ScriptValue::Text(std::string_view text) { return ScriptValue{"\"" + EscapeScriptString(text) + "\""}; }

std::string ArrayConstructor(const char *name, const std::vector<const char *> &members) {
  std::string text = "function Object" + std::string(name) + "(\r\n";
  for (size_t i = 0; i < members.size(); ++i) {
    text += members[i];
    // Members A and B give "A,", a line break and "B)": the last member closes the parameter list,
    // so an empty list would leave it open.
    text += i + 1 < members.size() ? ",\r\n" : ")\r\n";
  }
  text += "{\r\n";
  for (const char *member : members) text += "this." + std::string(member) + " = " + member + ";\r\n";
  text += "}\r\n" + std::string(name) + " = new Array();\r\nvar " + name + "Count = 0;\r\n";
  return text;
}

std::string ArrayRow(const char *name, int index, const std::vector<ScriptValue> &values) {
  std::string text = std::string(name) + "[" + std::to_string(index) + "] = new Object" + name + "(";
  for (size_t i = 0; i < values.size(); ++i) {
    text += values[i].Written;
    if (i + 1 < values.size()) text += ",\r\n";
  }
  return text + ");\r\n";
}

std::string ArrayCount(const char *name, int count) {
  return std::string(name) + "Count = " + std::to_string(count) + ";\r\n";
}

std::string SingleObject(const char *name, const std::vector<const char *> &members,
                         const std::vector<ScriptValue> &values) {
  std::string text = "function Object" + std::string(name) + "()\r\n{\r\n";
  // The shorter list sets the end, so a member without a value is left out.
  for (size_t i = 0; i < members.size() && i < values.size(); ++i)
    text += "this." + std::string(members[i]) + " = " + values[i].Written + ";\r\n";
  return text + "}\r\n" + name + " = new Object" + name + "();\r\n";
}

std::string ObjectHelp(const char *name, const std::vector<const char *> &members) {
  // The help closes the surrounding pre element for its list and opens it again at the end.
  std::string text = "</pre> Creates a JavaScript object called <b>" + std::string(name) +
                     "</b>, with the following parameters;\r\n<ul>\r\n";
  for (const char *member : members) text += "<li>" + std::string(member) + "\r\n";
  return text + "</ul><pre>";
}

namespace {
std::string UtcText(time_t time, const char *format, const char *none) {
  if (time == 0) return none;
  struct tm parts;
  if (gmtime_r(&time, &parts) == nullptr) return none;
  char text[64];
  // strftime returns 0 when the text does not fit, and the buffer is then undefined, so the dashes
  // are used.
  if (strftime(text, sizeof text, format, &parts) == 0) return none;
  return text;
}
}  // namespace

std::string UtcDate(time_t time) { return UtcText(time, "%m/%d/%Y %H:%M", "--/--/---- --:--"); }

std::string UtcTimeOfDay(time_t time) { return UtcText(time, "%H:%M", "--:--"); }

int32_t AddressNumber(uint32_t address) {
  const unsigned char *octet = reinterpret_cast<const unsigned char *>(&address);
  const uint32_t value = uint32_t(octet[0]) | uint32_t(octet[1]) << 8 | uint32_t(octet[2]) << 16 |
                         uint32_t(octet[3]) << 24;
  return static_cast<int32_t>(value);
}

std::string SlashPath(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

void PrintText(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const std::string &text) {
  // The text goes out as an argument of "%s", so a percent sign in it is not taken as a format.
  if (!text.empty()) print(ecb, "%s", text.c_str());
}

// The twelve element writers of the CIM-XML answers.
#include "agents/cim_writers.h"

#include <cstdio>

namespace {

// The first 256 bytes of text (NULL as ""), escaped.
std::string Cut(const char *text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  // The cut comes before the escaping, so an entity reference is never split. The result can be
  // longer than 256 bytes: 256 ampersands become 1280.
  return EscapeCimText(view.substr(0, 256));
}

std::string Whole(const char *text) { return text == nullptr ? std::string() : EscapeCimText(text); }

// Puts name into the attribute unescaped, so callers must pass plain literals; only text is cut
// and escaped.
void Qualifier(std::string *answer, const char *name, const char *text) {
  *answer += "<QUALIFIER NAME=\"";
  *answer += name;
  *answer += "\" TYPE=\"string\">\n<VALUE>";
  *answer += Cut(text);
  *answer += "</VALUE>\n</QUALIFIER>\n";
}

}  // namespace

// Works in one pass over the input, so the ampersand of an added reference is not escaped again:
// "a<b&c" gives "a&lt;b&amp;c". Text that is already escaped would be escaped twice.
std::string EscapeCimText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Leaves five elements open, from CIM down to IRETURNVALUE; AppendCimResponseTail must close them
// after the last instance.
void AppendCimResponseHead(WorkingSet *, std::string *answer, int messageId, const char *method) {
  // The longest int, -2147483648, needs 12 bytes with its terminator.
  char id[16];
  snprintf(id, sizeof id, "%d", messageId);
  *answer += "<?xml version=\"1.0\"?>\n\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE ID=\"";
  *answer += id;
  *answer += "\" PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n<IMETHODRESPONSE NAME=\"";
  *answer += Cut(method);
  *answer += "\">\n<IRETURNVALUE>\n";
}

void AppendCimResponseTail(WorkingSet *, std::string *answer) {
  *answer += "</IRETURNVALUE>\n</IMETHODRESPONSE>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>";
}

void AppendCimNamedInstanceStart(WorkingSet *, std::string *answer) { *answer += "<VALUE.NAMEDINSTANCE>\n"; }

void AppendCimNamedInstanceEnd(WorkingSet *, std::string *answer) { *answer += "</VALUE.NAMEDINSTANCE>\n"; }

void AppendCimInstanceStart(WorkingSet *, std::string *answer, const char *className) {
  *answer += "<INSTANCE CLASSNAME=\"" + Cut(className) + "\">\n";
}

void AppendCimInstanceEnd(WorkingSet *, std::string *answer) { *answer += "</INSTANCE>\n"; }

// Writes a complete element with exactly one key binding, so it has no matching end call.
void AppendCimInstanceName(WorkingSet *, std::string *answer, const char *className, const char *keyName,
                           const char *keyValue) {
  *answer += "<INSTANCENAME CLASSNAME=\"" + Cut(className) + "\">\n<KEYBINDING NAME=\"" + Cut(keyName) +
             "\">\n<KEYVALUE>" + Cut(keyValue) + "</KEYVALUE>\n</KEYBINDING>\n</INSTANCENAME>\n";
}

// Leaves PROPERTY open. AppendCimPropertyValue closes it, so each start needs one value call, even
// for a NULL value, which goes out as an empty VALUE.
void AppendCimPropertyStart(WorkingSet *, std::string *answer, const char *name) {
  *answer += "<PROPERTY NAME=\"" + Cut(name) + "\" PROPAGATED=\"true\" TYPE=\"string\">\n";
}

// Written whole: a cut value would be a broken certificate on the peer's side.
void AppendCimPropertyValue(WorkingSet *, std::string *answer, const char *value) {
  *answer += "<VALUE>" + Whole(value) + "</VALUE>\n</PROPERTY>\n";
}

// A qualifier belongs to a property only when written between AppendCimPropertyStart and
// AppendCimPropertyValue.
void AppendCimDisplayName(WorkingSet *, std::string *answer, const char *text) {
  Qualifier(answer, "DISPLAYNAME", text);
}

void AppendCimDisplayValue(WorkingSet *, std::string *answer, const char *text) {
  Qualifier(answer, "DISPLAYPROPERTYVALUE", text);
}

void AppendCimDescription(WorkingSet *, std::string *answer, const char *text) {
  Qualifier(answer, "DESCRIPTION", text);
}

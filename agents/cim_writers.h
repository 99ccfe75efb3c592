// The element writers of the CIM-XML answers: each appends one fragment of the
// provider's own dialect to the answer text. Texts are cut to 256 bytes where the
// fragment says so (before escaping), values are written whole, and every text is
// escaped for XML.
#pragma once

#include <string>
#include <string_view>

struct WorkingSet;

// '&', '<', '>' and '"' as entity references.
std::string EscapeCimText(std::string_view text);

void AppendCimResponseHead(WorkingSet *ws, std::string *answer, int messageId, const char *method);
void AppendCimResponseTail(WorkingSet *ws, std::string *answer);
void AppendCimNamedInstanceStart(WorkingSet *ws, std::string *answer);
void AppendCimNamedInstanceEnd(WorkingSet *ws, std::string *answer);
void AppendCimInstanceStart(WorkingSet *ws, std::string *answer, const char *className);
void AppendCimInstanceEnd(WorkingSet *ws, std::string *answer);
void AppendCimInstanceName(WorkingSet *ws, std::string *answer, const char *className, const char *keyName,
                           const char *keyValue);
void AppendCimPropertyStart(WorkingSet *ws, std::string *answer, const char *name);
void AppendCimPropertyValue(WorkingSet *ws, std::string *answer, const char *value);
void AppendCimDisplayName(WorkingSet *ws, std::string *answer, const char *text);
void AppendCimDisplayValue(WorkingSet *ws, std::string *answer, const char *text);
void AppendCimDescription(WorkingSet *ws, std::string *answer, const char *text);

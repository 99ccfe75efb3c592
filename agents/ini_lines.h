// Line readers over a NUL-ended ini text: lines end at CR or LF, leading white space of a
// line is skipped (so blank lines vanish), ';' starts a comment line and '[' a section
// header; record lines are a name, '=' and a value. Also the section finder and the
// record readers.
#pragma once

#include <cstddef>

// The start of the line after place: at the first CR or LF (or the end), then past all
// white space that follows.
const char *NextIniLine(const char *place);

// The next line from *cursor (the text's start when *cursor is null) that is not a
// comment, with its length up to the first CR or LF in *length; *cursor moves to the
// start of the following line. When headers are not lines, a header line ends the
// section: it is returned with length 0. Null at the text's end.
const char *GetIniLine(const char *text, const char **cursor, int *length, bool headers_are_lines);

// The line after the header of section (name without brackets, compared ignoring case
// over its length), or null with a warning line when there is none.
const char *FindIniSection(const char *text, const char *section);

// Cuts the trailing white space of text in place.
void TrimTrailingSpace(char *text);
// Copies [begin, end) without its leading and trailing white space into out; a part
// of size bytes or more is read as empty.
void CopyIniField(const char *begin, const char *end, char *out, size_t size);
// Splits a line of length bytes at its first '=' into name and value (a line without
// '=' is all name).
void GetNameValuePair(const char *line, int length, char *name, size_t nameSize, char *value, size_t valueSize);

// The next record line of section from *cursor (null at the start: the line after the
// section's header, or the top of the text when the section is missing), split into
// name and value; *length is 0 at the section's end. Returns the line.
const char *TnxKovaGetSectionRecord(const char *text, const char *section, const char **cursor, int *length,
                                    char *name, size_t nameSize, char *value, size_t valueSize);

// Line readers over a NUL-ended ini text: lines end at CR or LF, leading white space of a
// line is skipped (so blank lines vanish), ';' starts a comment line and '[' a section
// header.
#pragma once

// The start of the line after place: at the first CR or LF (or the end), then past all
// white space that follows.
const char *NextIniLine(const char *place);

// The next line from *cursor (the text's start when *cursor is null) that is not a
// comment, with its length up to the first CR or LF in *length; *cursor moves to the
// start of the following line. When headers are not lines, a header line ends the
// section: it is returned with length 0. Null at the text's end.
const char *GetIniLine(const char *text, const char **cursor, int *length, bool headers_are_lines);

// The request's form data (the query of a GET, the body of a POST), decoded for the
// page engine and for extensions, and the lookup of one parameter in it.
#pragma once

#include "tnxkova/isapi.h"

struct HttpRequest;

// One decoded copy of the form data, in the request's memory group.
struct FormDataCopy {
  FormDataCopy *Next;
  char PlusSet[8];
  char *Text;
};

// Decodes text in place: '%' and two hexadecimal digits become their byte, '+'
// becomes a blank when '+' is in plusSet. Returns the text's new end, or NULL for an
// empty text or NULL.
char *UnescapeUrlValue(char *text, const char *plusSet);
// The form text decoded with plusSet, or NULL (a method other than GET and POST, or no
// text). The request's raw text is never changed: each plus-set's copy is decoded once
// and handed out after, so fetching twice never decodes twice.
char *GetFormDataEx(EXTENSION_CONTROL_BLOCK *ecb, const char *plusSet);
char *GetFormData(EXTENSION_CONTROL_BLOCK *ecb);
// Just after key in the last '&'-separated part of the decoded form data that begins
// with key (without case), or NULL.
const char *LookupParameter(EXTENSION_CONTROL_BLOCK *ecb, const char *key);

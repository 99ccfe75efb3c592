// The worker behind code 2014: stores the file of one form field of a
// multipart/form-data POST in the upload directory the extension names.
#pragma once

#include <cstddef>
#include <string>

#include "tnxkova/isapi.h"

// Returns 0. storedPath (260 bytes) receives the stored file's path or stays empty;
// *error becomes 0 when a file was stored, 1 when the body could not be copied, else 11.
int ProcessMultiFormData(EXTENSION_CONTROL_BLOCK *ecb, const char *boundary, DWORD flags, const char *fieldName,
                         const char *uploadDirectory, DWORD *error, char *storedPath);
// The text between the first two double quotes (the second replaced by NUL), or NULL.
char *GetQuotedValue(char *text);
// Where a client's file name is stored below uploadDirectory: the client path itself
// when it lies under the directory (compared exactly at a '/' boundary, "." and empty
// components dropped, no ".."), its directories resolving there; else the directory
// and the name's last part. "" when nothing may be stored.
std::string UploadTarget(const char *uploadDirectory, const char *clientName);

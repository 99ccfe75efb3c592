// The token reader that splits a template into text runs, blank runs, single
// control bytes and tags.
#pragma once

#include <cstddef>

struct ManagedFile;

// The page engine's token buffer: at most 2047 characters a token.
constexpr size_t kFormTokenSize = 2048;

// Copies the next token into buffer (NUL-terminated, at most size-1 characters) and
// returns its length, or 0 at the end of the file or for a NULL file or buffer. Takes
// CS_FORM once for the token, unless the file was read whole into its buffer.
size_t ReadFormToken(ManagedFile *file, char *buffer, size_t size);

// The in-place tokenizer: splits a text at delimiters outside double quotes, up to a stop
// character, storing pointers into the text.
#pragma once

#include <span>

// Returns the number of tokens stored. maximum 0 means none; the token array's own size is
// a limit too: the last slot it has receives the rest of the text unsplit. With trim, the
// text is first cut at its first ^Z, CR or LF and white space is skipped before each token.
int TokenizeString(char *string, std::span<char *> tokens, const char *delimiters, int maximum, char stop,
                   bool trim);
// Stop character ';' and trimming.
int TokenizeStringMax(char *string, std::span<char *> tokens, const char *delimiters, int maximum);
int TokenizeStringAll(char *string, std::span<char *> tokens, const char *delimiters);

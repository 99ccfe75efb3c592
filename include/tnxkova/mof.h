/* The entry points of a MOF parser, so that extensions written against the full
   interface load and run. They parse nothing: KOVAMofParser hands its callback one
   empty parse state and reports success, and every query answers with empty values.
   NULL pointers given to any of them are skipped. */
#ifndef TNXKOVA_MOF_H
#define TNXKOVA_MOF_H

#include "tnxkova/export.h"

KOVA_EXTERN_C_BEGIN

/* Valid only during the KOVAMofParser call; read it through the accessors. */
typedef struct MofParseState MofParseState;

typedef int (*MofParseCallback)(MofParseState *state);

/* Writes "" into errorText, calls callback once with an empty parse state (its answer is
   ignored) and returns 0. source and userObject are not used. */
KOVA_API int KOVAMofParser(const char *source, char *errorText, MofParseCallback callback, void *userObject);
/* Sets *code to 0; returns 0. */
KOVA_API int KOVAMofParseError(MofParseState *state, int *code);
/* The user-object word: NULL. */
KOVA_API void *KOVAMofParseGetUserObject(MofParseState *state);
/* The state word: 0. */
KOVA_API int KOVAMofParseState(MofParseState *state);
/* Sets the five integers to 0; returns 0. */
KOVA_API int KOVAMofParseGetHeader(MofParseState *state, int *first, int *second, int *third, int *fourth,
                                   int *fifth);
/* Writes "" into each of the four buffers; returns 0. */
KOVA_API int KOVAMofParseGetProperty(MofParseState *state, char *first, char *second, char *third, char *fourth);
/* Returns 0. */
KOVA_API int KOVAMofParseResetProperty(MofParseState *state);

KOVA_EXTERN_C_END

#endif

// The MOF-parser entry points: an empty parse state for the caller's callback and
// empty answers to every query. Nothing is read, allocated or kept.
#include <cstdint>
#include <initializer_list>

#include "tnxkova/mof.h"

// The fields of a parse state in their order; all of them stay zero.
struct MofParseState {
  uint32_t Reserved1[2];
  void *UserObject;
  uint32_t Reserved2[6];
  int32_t State;
  uint32_t Reserved3[5];
};

extern "C" KOVA_API int KOVAMofParser(const char *, char *errorText, MofParseCallback callback, void *) {
  if (errorText) errorText[0] = '\0';
  MofParseState state{};
  if (callback) callback(&state);
  return 0;
}

extern "C" KOVA_API int KOVAMofParseError(MofParseState *, int *code) {
  if (code) *code = 0;
  return 0;
}

extern "C" KOVA_API void *KOVAMofParseGetUserObject(MofParseState *state) {
  return state ? state->UserObject : nullptr;
}

extern "C" KOVA_API int KOVAMofParseState(MofParseState *state) { return state ? state->State : 0; }

extern "C" KOVA_API int KOVAMofParseGetHeader(MofParseState *, int *first, int *second, int *third, int *fourth,
                                              int *fifth) {
  for (int *value : {first, second, third, fourth, fifth}) {
    if (value) *value = 0;
  }
  return 0;
}

extern "C" KOVA_API int KOVAMofParseGetProperty(MofParseState *, char *first, char *second, char *third,
                                                char *fourth) {
  for (char *buffer : {first, second, third, fourth}) {
    if (buffer) buffer[0] = '\0';
  }
  return 0;
}

extern "C" KOVA_API int KOVAMofParseResetProperty(MofParseState *) { return 0; }

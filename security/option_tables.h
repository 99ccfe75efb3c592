// The option tables: flag options that set or clear bits of the flag word or of the
// event-log mask, the valued options and the keys that are never saved, with the
// file each kind is saved in; the boolean words; the option defaults of a reset.
#pragma once

#include <cstdint>

// Where the ini module saves a key.
enum OptionKind {
  OPTION_KIND_UNLISTED = 0,  // in no table: saved with the security options
  OPTION_KIND_GENERAL = 1,   // "tnxkovd.ini"
  OPTION_KIND_SECURITY = 2,  // "tnxkovdx.ini"
  OPTION_KIND_NEVER = 3,     // never saved
};

// Sense 1: an enabling word sets the bit; sense 0: an enabling word clears it.
struct OptionFlagRow {
  const char *Name;
  int Sense;
  uint32_t Bit;
  int Kind;
  bool EnabledByDefault;
};

struct ValueOptionRow {
  const char *Name;
  int Kind;
};

// Each ends with a row whose Name is null.
extern const OptionFlagRow ServerFlagOptions[];
extern const OptionFlagRow LoggingFlagOptions[];
extern const ValueOptionRow ValueOptions[];
extern const ValueOptionRow DebugOptionKeys[];

// The kind of key, looked up by its whole name ignoring case in the valued options,
// the server flags, the logging flags and the debug keys, in that order.
int OptionKindOf(const char *key);

enum BooleanWord {
  BOOLEAN_UNKNOWN = -1,
  BOOLEAN_DISABLING = 0,
  BOOLEAN_ENABLING = 1,
};
// Enabling when value is the start of "enabled", "true", "on" or "yes" (the empty
// value too), else disabling when it is the start of "disabled", "false", "off" or
// "no"; case is ignored.
int ReadBooleanWord(const char *value);

// The flag-word bits that a reset keeps, and the option bits it sets.
constexpr uint32_t kResetKeptStateBits = 0x1 | 0x2 | 0x8 | 0x40 | 0x1000 | 0x10000 | 0x20000 | 0x100000 | 0x400000 |
                                         0x800000 | 0x1000000 | 0x4000000 | 0x8000000;
uint32_t DefaultOptionBits();

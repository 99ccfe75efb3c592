// The configuration base directory, the system (Windows) directory it derives from,
// and the registry stand-in that may name another base.
#pragma once

#include <cstdint>

// Root keys of the registry; only the local-machine key has a stand-in.
typedef uintptr_t RegistryKey;
constexpr RegistryKey HKEY_LOCAL_MACHINE = 0x80000002u;

// Value types as the registry reports them.
enum RegistryValueType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_DWORD = 4,
};

// Result codes of ReadRegistryValue (the platform's own numbers).
enum RegistryResult : long {
  REGISTRY_SUCCESS = 0,
  REGISTRY_FILE_NOT_FOUND = 2,
  REGISTRY_ACCESS_DENIED = 5,
  REGISTRY_INVALID_PARAMETER = 87,
  REGISTRY_MORE_DATA = 234,
};

// The system root: "/var/opt", or TNXKOVA_SYSTEM_ROOT when set. Returns the buffer
// (empty when it does not fit).
char *OSGetWindowsDirectory(char *buffer, int size);

// Fills the buffer with the configuration base directory and returns it: "<root>/Tarnex/WBEM"
// when the shared configuration file is there, else a trusted registry value naming
// another base, else "<root>/Tarnex/WBEM" still.
char *GetConfigurationBase(char *buffer, int capacity);

// Debug mode: the configuration base's "homepage" directory holds "debug.frm" or
// "debug.zip". A given buffer receives the base, cut to capacity - 1 characters.
bool IsDebugModeEnabled(char *buffer, int capacity);

// Reads one value. *size is the buffer's capacity on entry and the value's size (with its
// NUL) on return; *buffer points to the caller's buffer and is set to null on failure.
// *type is REG_NONE when the key cannot be opened. Returns 0 on success.
long ReadRegistryValue(RegistryKey root, const char *sub_key, const char *value_name, uint32_t *type,
                       uint32_t *size, void **buffer);

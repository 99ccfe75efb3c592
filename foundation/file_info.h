// The record that describes one file found by the check list: its find record, its
// name, and the version strings of its version resource.
#pragma once

#include <cstdint>

#include "tnxkova/os.h"

struct FileInfo {
  OSFindData *FindData;
  uint32_t Reserved1;
  uint32_t Reserved2;
  char *AbsoluteName;
  uint32_t CheckSum;
  char *CompanyName;
  char *FileDescription;
  char *FileVersion;
  char *InternalName;
  char *LegalCopyright;
  char *OriginalFileName;
  char *ProductName;
  char *ProductVersion;
  char *Language;
  uint32_t FileStatus;
};
static_assert(sizeof(FileInfo) == 112, "FileInfo keeps its natural x86-64 layout");

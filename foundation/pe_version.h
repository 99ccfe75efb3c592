// File version information: a bounds-checked reader of the version resource of PE
// files, and the fill of a FileInfo record's version strings from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/file_info.h"
#include "foundation/pool_types.h"

// Fills the version fields and Language of info from the version resource of the file
// that text names (the whole text when it names an existing file, else its first
// blank-separated token). Strings are pool strings of root and group; fields that cannot
// be filled stay as they are.
void OSGetFileStatistics(MemoryRoot *root, PoolGroup *group, const char *text, FileInfo *info);

// Copies "\StringFileInfo\%08X\<key>" of the version block into a new pool string stored
// in *field; an absent or empty value leaves *field as it is.
void CopyVerInfo(MemoryRoot *root, PoolGroup *group, std::span<const uint8_t> block, uint32_t translation,
                 const char *key, char **field);

// The VS_VERSIONINFO block of a PE image held in memory; false when the image is no PE
// file or has no version resource.
bool FindVersionBlock(std::span<const uint8_t> image, std::vector<uint8_t> *block);
// The same, reading the image through a file descriptor.
bool FindVersionBlockInFile(int fd, std::vector<uint8_t> *block);
// The first "\VarFileInfo\Translation" entry as (language << 16) | code page.
bool VersionTranslation(std::span<const uint8_t> block, uint32_t *translation);
// The UTF-8 text of "\StringFileInfo\%08X\<key>"; the table name matches without case.
bool VersionString(std::span<const uint8_t> block, uint32_t translation, const char *key, std::string *value);
// The name of a language identifier ("English (United States)"), "Language Neutral" for
// one the table does not know.
const char *VersionLanguageName(uint16_t language);

// File version information from PE files: a bounds-checked walk from the MZ header to the
// version resource, and from there through the VS_VERSIONINFO tree. Every offset and
// length read from the file is checked against its parent and the file's size before it
// is used; anything that does not fit means the file has no version block.
#include "foundation/pe_version.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/debug.h"
#include "foundation/pool.h"
#include "foundation/tokenizer.h"

namespace {

// The top level of the resource tree is searched for this type id. The two levels below take their
// first entry whatever its id, so the first name and first language win.
constexpr uint32_t kResourceVersion = 16;
// A file with more sections is refused in ReadHeaders, which bounds both the table reads and the
// growth of sections_.
constexpr uint32_t kMaxSections = 96;
// Bounds the scan of one directory. Since directory offsets stay below 0x80000000, it also keeps
// offset + 16 + 8 * i in FindEntry from wrapping in 32 bits.
constexpr uint32_t kMaxResourceEntries = 4096;
// wLength is 16 bits, so a version block never needs more.
constexpr uint32_t kMaxVersionBlock = 0xFFFF;

// Built from single bytes, so it works at odd addresses and on hosts of either byte order. The
// caller must already know that two bytes are there.
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t *p) {
  // Each byte is widened before its shift; as a plain int, the top byte shifted by 24 could run
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Bytes of an image by offset, from memory or from a file.
class Image {
 public:
  virtual ~Image() = default;
  virtual uint64_t Size() const = 0;
  virtual bool Read(uint64_t offset, void *out, size_t length) const = 0;
  // Subtracts instead of adding, so huge values from the file cannot wrap past the test. With a
  // size of 100, offset 90 and length 10 pass, length 11 fails, and offset 100 passes only with
  // length 0.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= Size() && length <= Size() - offset; }
};

// Borrows the bytes; the span's memory must outlive this object.
class MemoryImage : public Image {
 public:
  explicit MemoryImage(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool Read(uint64_t offset, void *out, size_t length) const override {
    if (!Has(offset, length)) return false;
    // An empty span may have a null data pointer, which memcpy must not be given even for a length
    // of 0.
    if (length) memcpy(out, bytes_.data() + offset, length);
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Borrows the descriptor and never closes it. The size is the one taken at construction; if the
// file has shrunk since, pread reports its end early and Read fails.
class FileImage : public Image {
 public:
  FileImage(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void *out, size_t length) const override {
    if (!Has(offset, length)) return false;
    auto *p = static_cast<uint8_t *>(out);
    while (length > 0) {
      // pread takes its own offset, so the descriptor's file position neither matters nor moves.
      // It may return fewer bytes than asked, hence the loop.
      ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

struct Section {
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_size;
  uint32_t raw_offset;
};

// Serves one search: ReadHeaders appends to sections_, and both callers build a new object for
// each lookup. The image is held by reference and must outlive it.
class PeFile {
 public:
  explicit PeFile(const Image &image) : image_(image) {}

  // Goes down three directory levels (type, name, language) to a data entry, then copies the bytes
  // that entry points to. The block counts only when this returns true, because it is resized
  // before the final read.
  bool FindVersion(std::vector<uint8_t> *block) {
    uint32_t resource_rva = 0;
    if (!ReadHeaders(&resource_rva) || resource_rva == 0) return false;
    // Must be set before the first FindEntry, as ReadResource adds it to each offset inside the
    // resource tree.
    resource_base_ = resource_rva;
    uint32_t type_dir = 0, name_dir = 0, data_entry = 0;
    // The high bit of an entry's offset field marks a further directory, and the low 31 bits are
    // its offset. The first two levels need the bit set, the language level needs it clear.
    if (!FindEntry(0, true, kResourceVersion, &type_dir) || !(type_dir & 0x80000000u)) return false;
    if (!FindEntry(type_dir & 0x7FFFFFFFu, false, 0, &name_dir) || !(name_dir & 0x80000000u)) return false;
    if (!FindEntry(name_dir & 0x7FFFFFFFu, false, 0, &data_entry) || (data_entry & 0x80000000u)) return false;
    uint8_t entry[16];
    if (!ReadResource(data_entry, entry, sizeof entry)) return false;
    // Unlike the offsets in the directories, this is an address relative to the image, so it goes
    // straight to RvaToOffset without the resource base.
    uint32_t data_rva = Get32(entry);
    uint32_t size = Get32(entry + 4);
    // A node header is three 16-bit words, so fewer than six bytes cannot hold even the root.
    if (size < 6) return false;
    // Cut before the range check, so an oversized entry needs only its first 65535 bytes inside
    // the section.
    if (size > kMaxVersionBlock) size = kMaxVersionBlock;
    uint64_t offset = 0;
    if (!RvaToOffset(data_rva, size, &offset)) return false;
    block->resize(size);
    return image_.Read(offset, block->data(), size);
  }

 private:
  // Fills sections_ and gives the address of the resource directory. A well-formed PE file without
  // resources returns true with an address of 0, which FindVersion turns into "no version".
  bool ReadHeaders(uint32_t *resource_rva) {
    uint8_t dos[64];
    if (!image_.Read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    // Held in 64 bits so that adding header sizes to a large value from the file cannot wrap.
    uint64_t pe = Get32(dos + 0x3C);
    uint8_t header[24];
    if (!image_.Read(pe, header, sizeof header) || memcmp(header, "PE\0\0", 4) != 0) return false;
    uint32_t section_count = Get16(header + 6);
    uint32_t optional_size = Get16(header + 20);
    uint64_t optional = pe + 24;
    // The two bytes are needed for the magic number read below. The range is checked before the
    // vector is allocated.
    if (section_count > kMaxSections || optional_size < 2 || !image_.Has(optional, optional_size)) return false;

    std::vector<uint8_t> opt(optional_size);
    if (!image_.Read(optional, opt.data(), opt.size())) return false;
    uint16_t magic = Get16(opt.data());
    size_t count_at, directories_at;
    if (magic == 0x10B) {
      count_at = 92;
      directories_at = 96;
    } else if (magic == 0x20B) {
      // In the 64-bit header format the directories start 16 bytes later than in the 32-bit one.
      count_at = 108;
      directories_at = 112;
    } else {
      return false;
    }
    if (count_at + 4 > opt.size()) return false;
    uint32_t directory_count = Get32(opt.data() + count_at);
    // The resource directory is the third one, at index 2 with 8 bytes for each. In the 32-bit
    // format it is at 96 + 16 = 112, so the optional header must have at least 120 bytes.
    size_t resource_at = directories_at + 2 * 8;
    if (directory_count < 3 || resource_at + 8 > opt.size()) {
      *resource_rva = 0;
    } else {
      *resource_rva = Get32(opt.data() + resource_at);
    }

    // The section table follows the optional header at the size the file declares, not at a size
    // assumed from the magic number.
    uint64_t table = optional + optional_size;
    for (uint32_t i = 0; i < section_count; ++i) {
      uint8_t s[40];
      if (!image_.Read(table + 40ull * i, s, sizeof s)) return false;
      // The order here is that of Section, not of the file, which stores the virtual size (at 8)
      // ahead of the virtual address (at 12).
      sections_.push_back({Get32(s + 12), Get32(s + 8), Get32(s + 16), Get32(s + 20)});
    }
    return true;
  }

  // The file offset of [rva, rva + length), which must lie in one section's raw data.
  bool RvaToOffset(uint32_t rva, uint64_t length, uint64_t *offset) const {
    for (const Section &s : sections_) {
      if (rva < s.virtual_address) continue;
      uint64_t into = rva - s.virtual_address;
      // Only raw data exists in the file, so the raw size is the limit. Testing into first keeps
      // the subtraction from wrapping.
      if (into >= s.raw_size || length > s.raw_size - into) continue;
      // With a section at address 0x3000 and raw offset 0x1200, the address 0x3010 is 0x10 into
      // the section and gives file offset 0x1210.
      uint64_t at = static_cast<uint64_t>(s.raw_offset) + into;
      if (!image_.Has(at, length)) return false;
      *offset = at;
      return true;
    }
    return false;
  }

  bool ReadResource(uint32_t offset, void *out, size_t length) const {
    // Added in 64 bits, so a sum beyond the 32-bit address range is refused instead of wrapping to
    // a low address.
    uint64_t rva = static_cast<uint64_t>(resource_base_) + offset;
    uint64_t at = 0;
    return rva <= 0xFFFFFFFFu && RvaToOffset(static_cast<uint32_t>(rva), length, &at) && image_.Read(at, out, length);
  }

  // In the resource directory at offset: the entry with the numeric id (by_id), or the
  // first entry; *target receives its offset field.
  bool FindEntry(uint32_t offset, bool by_id, uint32_t id, uint32_t *target) const {
    uint8_t directory[16];
    if (!ReadResource(offset, directory, sizeof directory)) return false;
    // Named entries come first in the table and numeric ones follow; both counts together give its
    // length.
    uint32_t named = Get16(directory + 12);
    uint32_t total = named + Get16(directory + 14);
    if (total == 0 || total > kMaxResourceEntries) return false;
    for (uint32_t i = 0; i < total; ++i) {
      uint8_t entry[8];
      if (!ReadResource(offset + 16 + 8 * i, entry, sizeof entry)) return false;
      uint32_t name = Get32(entry);
      // A set high bit means the entry is identified by a string, so it can never match a numeric
      // id.
      if (!by_id || (!(name & 0x80000000u) && name == id)) {
        *target = Get32(entry + 4);
        return true;
      }
    }
    return false;
  }

  const Image &image_;
  std::vector<Section> sections_;
  uint32_t resource_base_ = 0;
};

// One node of the version tree, as offsets into the block.
struct Node {
  // After ParseNode succeeds, no offset here is beyond end, and end is within the parent.
  // Differences such as value_end - value_begin therefore never wrap.
  size_t begin;
  size_t end;
  size_t key_begin;
  size_t key_end;  // the key's NUL
  size_t value_begin;
  size_t value_end;
  size_t children_begin;
};

// Rounds up to a multiple of four counted from the start of the block: 38 becomes 40, and 40
// stays.
size_t Align4(size_t offset) { return (offset + 3) & ~static_cast<size_t>(3); }

// Reads the node at begin, which must end by limit. For the root, the 15-letter key starts at 6,
// its NUL is at 36 and the value starts at Align4(38) = 40; a 52-byte value then puts the children
// at 92.
bool ParseNode(std::span<const uint8_t> block, size_t begin, size_t limit, Node *node) {
  if (begin + 6 > limit || limit > block.size()) return false;
  size_t length = Get16(block.data() + begin);
  size_t value_length = Get16(block.data() + begin + 2);
  uint16_t type = Get16(block.data() + begin + 4);
  if (length < 6 || length > limit - begin) return false;
  node->begin = begin;
  node->end = begin + length;
  node->key_begin = begin + 6;
  size_t p = node->key_begin;
  while (p + 2 <= node->end && Get16(block.data() + p) != 0) p += 2;
  // The key ran to the end of the node without a NUL.
  if (p + 2 > node->end) return false;
  node->key_end = p;
  // A node may end right after its key; the padding would then reach past the end, and the clamp
  // gives an empty value instead.
  node->value_begin = std::min(Align4(p + 2), node->end);
  // Text nodes count their value in 16-bit units, binary nodes in bytes.
  size_t value_bytes = type == 1 ? 2 * value_length : value_length;
  node->value_end = std::min(node->value_begin + value_bytes, node->end);
  node->children_begin = std::min(Align4(node->value_end), node->end);
  return true;
}

// Compares without case. Units above 0x7F never match, which also keeps the argument of tolower in
// range.
bool KeyIs(std::span<const uint8_t> block, const Node &node, const char *key) {
  size_t p = node.key_begin;
  for (; *key; ++key, p += 2) {
    if (p >= node.key_end) return false;
    uint16_t c = Get16(block.data() + p);
    if (c > 0x7F || tolower(c) != tolower(static_cast<unsigned char>(*key))) return false;
  }
  // The node's key must end here too, or a longer key with the same beginning would match.
  return p == node.key_end;
}

// Searches the direct children only. A malformed sibling ends the search, because its length is
// what leads to the next one.
bool FindChild(std::span<const uint8_t> block, const Node &parent, const char *key, Node *child) {
  size_t at = parent.children_begin;
  while (at + 6 <= parent.end) {
    Node node;
    if (!ParseNode(block, at, parent.end, &node)) return false;
    if (KeyIs(block, node, key)) {
      *child = node;
      return true;
    }
    // Siblings start on four-byte boundaries. A parsed node has at least eight bytes, so the walk
    // always moves forward.
    at = Align4(node.end);
  }
  return false;
}

bool Root(std::span<const uint8_t> block, Node *root) {
  return ParseNode(block, 0, block.size(), root) && KeyIs(block, *root, "VS_VERSION_INFO");
}

// Expects a code point up to 0x10FFFF with surrogates already resolved. 0xE9 becomes the two bytes
// C3 A9.
void AppendUtf8(std::string *out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16LE up to its first NUL; a surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(std::span<const uint8_t> text) {
  std::string out;
  size_t units = text.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = Get16(text.data() + 2 * i);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low = i + 1 < units ? Get16(text.data() + 2 * (i + 1)) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(&out, c);
  }
  return out;
}

struct LanguageName {
  uint16_t id;
  const char *name;
};

// The first row is also the answer for unknown identifiers, so it has to stay first.
constexpr LanguageName kLanguageNames[] = {
    {0x0000, "Language Neutral"},        {0x0401, "Arabic (Saudi Arabia)"},  {0x0404, "Chinese (Taiwan)"},
    {0x0405, "Czech"},                   {0x0406, "Danish"},                 {0x0407, "German (Germany)"},
    {0x0408, "Greek"},                   {0x0409, "English (United States)"}, {0x040A, "Spanish (Traditional Sort)"},
    {0x040B, "Finnish"},                 {0x040C, "French (France)"},        {0x040D, "Hebrew"},
    {0x040E, "Hungarian"},               {0x0410, "Italian (Italy)"},        {0x0411, "Japanese"},
    {0x0412, "Korean"},                  {0x0413, "Dutch (Netherlands)"},    {0x0414, "Norwegian (Bokmal)"},
    {0x0415, "Polish"},                  {0x0416, "Portuguese (Brazil)"},    {0x0419, "Russian"},
    {0x041D, "Swedish"},                 {0x041F, "Turkish"},                {0x0804, "Chinese (PRC)"},
    {0x0807, "German (Switzerland)"},    {0x0809, "English (United Kingdom)"}, {0x080A, "Spanish (Mexico)"},
    {0x0816, "Portuguese (Portugal)"},   {0x0C0A, "Spanish (Spain)"},        {0x0C0C, "French (Canada)"},
};

// The size includes the NUL, and longer text is cut to size - 1 characters. A size of 0 gives
// null.
char *PoolCopy(MemoryRoot *root, PoolGroup *group, const char *text, size_t size) {
  char *copy = static_cast<char *>(TnxKovaCallocMemory(root, group, size, 1, "win32", __LINE__));
  if (copy) {
    size_t length = strnlen(text, size - 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// The file the text names: the whole text when that is an existing file, else its first
// blank-separated token (a name under a directory with a blank in it still works).
std::string FileNameOf(const char *text) {
  struct stat st;
  // lstat also succeeds for a link; OSGetFileStatistics refuses it afterwards.
  if (lstat(text, &st) == 0) return text;
  std::string copy(text);
  char *tokens[2] = {};
  if (TokenizeStringAll(copy.data(), tokens, " ") < 1) return "";
  return tokens[0];
}

}  // namespace

bool FindVersionBlock(std::span<const uint8_t> image, std::vector<uint8_t> *block) {
  if (!block) return false;
  MemoryImage memory(image);
  return PeFile(memory).FindVersion(block);
}

bool FindVersionBlockInFile(int fd, std::vector<uint8_t> *block) {
  struct stat st;
  // Only a regular file has an st_size that can serve as the bound for the reads.
  if (!block || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FileImage file(fd, static_cast<uint64_t>(st.st_size));
  return PeFile(file).FindVersion(block);
}

// The language word comes first and goes into the high half: the bytes 09 04 B0 04 give
// 0x040904B0.
bool VersionTranslation(std::span<const uint8_t> block, uint32_t *translation) {
  Node root, var_info, var;
  if (!translation || !Root(block, &root) || !FindChild(block, root, "VarFileInfo", &var_info) ||
      !FindChild(block, var_info, "Translation", &var) || var.value_end - var.value_begin < 4)
    return false;
  *translation = (static_cast<uint32_t>(Get16(block.data() + var.value_begin)) << 16) |
                 Get16(block.data() + var.value_begin + 2);
  return true;
}

// True means the entry exists; its text may still be empty, which CopyVerInfo treats like an
// absent one.
bool VersionString(std::span<const uint8_t> block, uint32_t translation, const char *key, std::string *value) {
  char table_name[9];
  snprintf(table_name, sizeof table_name, "%08X", translation);
  Node root, string_info, table, entry;
  if (!key || !value || !Root(block, &root) || !FindChild(block, root, "StringFileInfo", &string_info) ||
      !FindChild(block, string_info, table_name, &table) || !FindChild(block, table, key, &entry))
    return false;
  *value = Utf16ToUtf8(block.subspan(entry.value_begin, entry.value_end - entry.value_begin));
  return true;
}

const char *VersionLanguageName(uint16_t language) {
  for (const LanguageName &row : kLanguageNames)
    if (row.id == language) return row.name;
  return kLanguageNames[0].name;
}

void CopyVerInfo(MemoryRoot *root, PoolGroup *group, std::span<const uint8_t> block, uint32_t translation,
                 const char *key, char **field) {
  if (!key || !field) return;
  char query[128];
  // This text is for the debug output only; VersionString does the lookup from the translation and
  // the key.
  snprintf(query, sizeof query, "\\StringFileInfo\\%08X\\%s", translation, key);
  std::string value;
  if (VersionString(block, translation, key, &value) && !value.empty()) {
    if (char *copy = PoolCopy(root, group, value.c_str(), value.size() + 1)) {
      *field = copy;
      if (DebugCategory(DEBUG_FILESEARCH)) DebugOutput("CopyVerInfo '%s' '%s'\n", query, copy);
      return;
    }
  }
  if (DebugCategory(DEBUG_FILESEARCH)) DebugOutput("CopyVerInfo '%s' [not present] '%s'\n", query, key);
}

void OSGetFileStatistics(MemoryRoot *root, PoolGroup *group, const char *text, FileInfo *info) {
  if (!text || !*text || !info) return;
  std::string name = FileNameOf(text);
  if (name.empty()) return;
  if (DebugCategory(DEBUG_FILESEARCH)) DebugOutput("\nOSGetFileStatistics %s\n", name.c_str());

  // Only a regular file is opened, and never through a link: a FIFO would block the
  // search and a link could point it anywhere.
  struct stat st;
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (DebugCategory(DEBUG_FILESEARCH)) DebugOutput("OSGetFileStatistics CreateFile error %d", errno ? errno : EINVAL);
    return;
  }
  // The name may change between lstat and open, so the flags repeat the rule: O_NOFOLLOW refuses a
  // link and O_NONBLOCK does not wait on a FIFO. FindVersionBlockInFile then checks the type of
  // what was really opened.
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (DebugCategory(DEBUG_FILESEARCH)) DebugOutput("OSGetFileStatistics CreateFile error %d", errno);
    return;
  }
  std::vector<uint8_t> block;
  bool found = FindVersionBlockInFile(fd, &block);
  // The block is a copy, so the descriptor is not needed while its strings are looked up.
  close(fd);
  uint32_t translation = 0;
  if (!found || !VersionTranslation(block, &translation)) return;

  struct Field {
    const char *key;
    char **slot;
  };
  const Field fields[] = {
      {"CompanyName", &info->CompanyName},       {"FileDescription", &info->FileDescription},
      {"FileVersion", &info->FileVersion},       {"InternalName", &info->InternalName},
      {"LegalCopyright", &info->LegalCopyright}, {"OriginalFilename", &info->OriginalFileName},
      {"ProductName", &info->ProductName},       {"ProductVersion", &info->ProductVersion},
  };
  for (const Field &field : fields) CopyVerInfo(root, group, block, translation, field.key, field.slot);
  // The high half of the translation is the language: 0x040904B0 gives 0x0409, "English (United
  // States)".
  if (char *language = PoolCopy(root, group, VersionLanguageName(static_cast<uint16_t>(translation >> 16)), 80))
    info->Language = language;
}

// Builds small PE32 and PE32+ images with a version resource, for the version reader's
// tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kovatest {

using Bytes = std::vector<uint8_t>;

// Writes version resources and the PE images around them byte by byte, low byte first.
// VersionBlock builds a tree of nodes and encodes it from the leaves up, and PeImage wraps the
// result in headers, a three-level resource directory and one section. The put helpers grow the
// buffer when they write past its end, so offsets need no earlier resize.
inline void Put16(Bytes &b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(Bytes &b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// The padding counts from the start of this buffer. A child encoded on its own therefore stays
// aligned only because its parent pads before appending it.
inline void Pad4(Bytes &b) {
  while (b.size() % 4) b.push_back(0);
}

inline void AppendUtf16(Bytes &b, const std::u16string &text) {
  // Units are copied without checking pairs, so a test can store half a surrogate pair.
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

// One node of a version tree: key, type (1 text, 0 binary), value and children.
struct VersionNode {
  std::u16string key;
  int type = 1;
  Bytes value;
  uint32_t value_length = 0;  // as stored: characters for text, bytes for binary
  std::vector<VersionNode> children;

  Bytes Encode() const {
    // Room for three 16-bit fields that are filled in last, because the length is known only once
    // the children are in. A "Translation" node takes 6 + 24 bytes, is padded to 32, and ends at
    // 36 with its value.
    Bytes b(6, 0);
    AppendUtf16(b, key);
    Pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    for (const VersionNode &child : children) {
      Pad4(b);
      Bytes c = child.Encode();
      b.insert(b.end(), c.begin(), c.end());
    }
    // The length field has 16 bits, so a node must stay below 65536 bytes. Padding between
    // children counts, but none follows the last child.
    Put16(b, 0, static_cast<uint32_t>(b.size()));
    Put16(b, 2, value_length);
    Put16(b, 4, static_cast<uint32_t>(type));
    return b;
  }
};

inline VersionNode Text(const std::u16string &key, const std::u16string &value) {
  // The stored length counts characters with the ending zero: "5.94" gives 5, though it takes 10
  // bytes.
  VersionNode n{key, 1, {}, static_cast<uint32_t>(value.size() + 1), {}};
  AppendUtf16(n.value, value);
  return n;
}

// A version block with one string table and its translation.
inline Bytes VersionBlock(const std::u16string &table, uint16_t language, uint16_t code_page,
                          const std::vector<std::pair<std::u16string, std::u16string>> &strings) {
  VersionNode root{u"VS_VERSION_INFO", 0, Bytes(52, 0), 52, {}};
  Put32(root.value, 0, 0xFEEF04BD);
  VersionNode string_table{table, 1, {}, 0, {}};
  for (const auto &[key, value] : strings) string_table.children.push_back(Text(key, value));
  root.children.push_back(VersionNode{u"StringFileInfo", 1, {}, 0, {string_table}});
  VersionNode translation{u"Translation", 0, Bytes(4, 0), 4, {}};
  // Language and code page are stored apart from the table's name, so a test can make the two
  // disagree.
  Put16(translation.value, 0, language);
  Put16(translation.value, 2, code_page);
  root.children.push_back(VersionNode{u"VarFileInfo", 1, {}, 0, {translation}});
  return root.Encode();
}

// A PE image (PE32, or PE32+ when wide) whose only section holds the resource tree with
// the given version block; no block gives an image without resources.
inline Bytes PeImage(bool wide, const Bytes &block) {
  Bytes image(0x200, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3C, 0x80);
  memcpy(&image[0x80], "PE\0\0", 4);
  size_t coff = 0x84;
  // The 16 directory entries of 8 bytes end the optional header: 112 + 128 = 240 when wide, 96 +
  // 128 = 224 otherwise.
  uint32_t optional_size = wide ? 240 : 224;
  Put16(image, coff, wide ? 0x8664 : 0x14C);
  Put16(image, coff + 2, 1);
  Put16(image, coff + 16, optional_size);
  size_t optional = coff + 20;
  Put16(image, optional, wide ? 0x20B : 0x10B);
  Put32(image, optional + (wide ? 108 : 92), 16);
  size_t directories = optional + (wide ? 112 : 96);

  Bytes rsrc;
  if (!block.empty()) {
    // Three directories of 0x18 bytes, each with a single entry, lie at 0, 0x18 and 0x30. The data
    // entry follows at 0x48, and the version block starts at 0x58.
    rsrc.resize(0x58, 0);
    Put16(rsrc, 0x0E, 1);
    Put32(rsrc, 0x10, 16);
    // The high bit marks an offset to another directory; the third level leaves it out because it
    // points to the data entry.
    Put32(rsrc, 0x14, 0x80000000u | 0x18);
    Put16(rsrc, 0x18 + 0x0E, 1);
    Put32(rsrc, 0x18 + 0x10, 1);
    Put32(rsrc, 0x18 + 0x14, 0x80000000u | 0x30);
    Put16(rsrc, 0x30 + 0x0E, 1);
    Put32(rsrc, 0x30 + 0x10, 0x409);
    Put32(rsrc, 0x30 + 0x14, 0x48);
    // This is an address in the loaded image, not a file offset. The section loads at 0x1000 and
    // lies at 0x200 in the file, so the block is found at file offset 0x258.
    Put32(rsrc, 0x48, 0x1000 + 0x58);
    Put32(rsrc, 0x4C, static_cast<uint32_t>(block.size()));
    rsrc.insert(rsrc.end(), block.begin(), block.end());
    Pad4(rsrc);
    Put32(image, directories + 16, 0x1000);
    Put32(image, directories + 20, static_cast<uint32_t>(rsrc.size()));
  }
  size_t section = optional + optional_size;
  memcpy(&image[section], ".rsrc", 5);
  Put32(image, section + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(image, section + 12, 0x1000);
  Put32(image, section + 16, static_cast<uint32_t>(rsrc.size()));
  // The headers were sized to exactly 0x200 bytes, so the section appended below lands at this
  // offset. Changing one means changing the other.
  Put32(image, section + 20, 0x200);
  image.insert(image.end(), rsrc.begin(), rsrc.end());
  return image;
}

inline const std::vector<std::pair<std::u16string, std::u16string>> &SampleStrings() {
  static const std::vector<std::pair<std::u16string, std::u16string>> strings = {
      {u"CompanyName", u"Tarnex Systems"},     {u"FileDescription", u"Sample agent"},
      {u"FileVersion", u"5.94.0.1"},           {u"InternalName", u"sample"},
      {u"LegalCopyright", u"(c) Tarnex"},      {u"OriginalFilename", u"SAMPLE.EXE"},
      {u"ProductName", u"Sample \u00e9dition"}, {u"ProductVersion", u"5.94"},
  };
  return strings;
}

}  // namespace kovatest

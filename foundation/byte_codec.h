// The bounded little-endian codec of the stored files: a reader over a byte span in
// which every read is checked against the bytes left, and a writer that appends to a
// byte vector. Fixed text fields are read up to the field's end and come back
// NUL-terminated; text runs are read up to the data's end and must end in a NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kova {

inline uint32_t LoadU32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreU32(uint8_t *p, uint32_t value) {
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 16);
  p[3] = uint8_t(value >> 24);
}

// Copies a fixed field of `width` bytes into `out` (capacity `out_size`): the text up
// to its first NUL or the field's end, cut to out_size - 1, always NUL-terminated.
inline void CopyFixedText(const uint8_t *field, size_t width, char *out, size_t out_size) {
  if (out_size == 0) return;
  size_t length = strnlen(reinterpret_cast<const char *>(field), width);
  if (length >= out_size) length = out_size - 1;
  memcpy(out, field, length);
  memset(out + length, 0, out_size - length);
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Position() const { return position_; }
  size_t Left() const { return data_.size() - position_; }
  bool AtEnd() const { return position_ == data_.size(); }
  const uint8_t *Here() const { return data_.data() + position_; }

  bool U32(uint32_t &value) {
    if (Left() < 4) return false;
    value = LoadU32(Here());
    position_ += 4;
    return true;
  }
  bool Skip(size_t count) {
    if (Left() < count) return false;
    position_ += count;
    return true;
  }
  // A view of the next `count` bytes, consumed.
  bool Bytes(size_t count, std::span<const uint8_t> &out) {
    if (Left() < count) return false;
    out = data_.subspan(position_, count);
    position_ += count;
    return true;
  }
  // A fixed field of `width` bytes into out[out_size].
  bool FixedText(size_t width, char *out, size_t out_size) {
    if (Left() < width) return false;
    CopyFixedText(Here(), width, out, out_size);
    position_ += width;
    return true;
  }
  // A NUL-terminated run; the view excludes the NUL. Fails when no NUL is left.
  bool Text(std::string_view &out) {
    const char *start = reinterpret_cast<const char *>(Here());
    size_t length = strnlen(start, Left());
    if (length == Left()) return false;
    out = std::string_view(start, length);
    position_ += length + 1;
    return true;
  }
  // `count` entries of `entry_size` bytes, checked without overflow.
  bool Fits(uint64_t count, uint64_t entry_size) const {
    return entry_size == 0 || count <= Left() / entry_size;
  }

 private:
  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t> &out) : out_(out) {}

  size_t Position() const { return out_.size(); }
  void U32(uint32_t value) {
    uint8_t bytes[4];
    StoreU32(bytes, value);
    out_.insert(out_.end(), bytes, bytes + 4);
  }
  void Zeros(size_t count) { out_.insert(out_.end(), count, 0); }
  void Bytes(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // A fixed field of `width` bytes: the text cut to width - 1, then zeros.
  void FixedText(const char *text, size_t width) {
    size_t length = text ? strnlen(text, width ? width - 1 : 0) : 0;
    out_.insert(out_.end(), text, text + length);
    Zeros(width - length);
  }
  // A text and its NUL, or a single NUL for none.
  void Text(const char *text) {
    if (text) out_.insert(out_.end(), text, text + strlen(text));
    out_.push_back(0);
  }

 private:
  std::vector<uint8_t> &out_;
};

}  // namespace kova

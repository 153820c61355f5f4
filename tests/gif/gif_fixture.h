// Hand-made GIF files for the tests: a code packer that knows nothing of our
// coder, a "literal" LZW writer (every pixel its own code, a clear code
// before the width would grow) and a block-by-block file builder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace giftest {

// Packs codes least significant bit first and cuts the bytes into data
// sub-blocks.
class CodeWriter {
 public:
  void Put(uint32_t code, uint32_t width) {
    bits_ |= static_cast<uint64_t>(code) << held_;
    held_ += width;
    while (held_ >= 8) {
      bytes_.push_back(static_cast<uint8_t>(bits_));
      bits_ >>= 8;
      held_ -= 8;
    }
  }
  // The packed bytes as sub-blocks; with a terminator unless told otherwise.
  std::vector<uint8_t> SubBlocks(bool terminate = true) {
    if (held_ != 0) {
      bytes_.push_back(static_cast<uint8_t>(bits_));
      bits_ = 0;
      held_ = 0;
    }
    std::vector<uint8_t> out;
    for (size_t at = 0; at < bytes_.size(); at += 255) {
      const size_t n = bytes_.size() - at < 255 ? bytes_.size() - at : 255;
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    if (terminate) out.push_back(0);
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
  uint32_t held_ = 0;
};

// Writes codes the way the GIF rules fix their widths: after a clear the
// width is m + 1, and it grows once the next free code reaches 1 << width.
class CodeStream {
 public:
  explicit CodeStream(uint32_t m) : m_(m) { Reset(); }
  uint32_t clear() const { return 1u << m_; }
  uint32_t end() const { return clear() + 1; }
  void Code(uint32_t code) {
    w_.Put(code, width_);
    if (code == clear()) {
      Reset();
      return;
    }
    if (first_) {
      first_ = false;
      return;
    }
    if (next_ < 4096) ++next_;
    if (next_ >= (1u << width_) && width_ < 12) ++width_;
  }
  uint32_t next_free() const { return next_; }
  std::vector<uint8_t> SubBlocks(bool terminate = true) { return w_.SubBlocks(terminate); }

 private:
  void Reset() {
    width_ = m_ + 1;
    next_ = clear() + 2;
    first_ = true;
  }
  uint32_t m_;
  uint32_t width_ = 0, next_ = 0;
  bool first_ = true;
  CodeWriter w_;
};

// Image data (code size byte not included) in which every pixel is a
// literal code; a clear comes before the table would widen the codes.
inline std::vector<uint8_t> LiteralLzw(uint32_t m, const std::vector<uint8_t>& pixels,
                                       bool end_code = true, bool terminate = true) {
  CodeStream s(m);
  s.Code(s.clear());
  for (uint8_t p : pixels) {
    if (s.next_free() + 1 >= (1u << (m + 1))) s.Code(s.clear());
    s.Code(p);
  }
  if (end_code) s.Code(s.end());
  return s.SubBlocks(terminate);
}

struct Rgb {
  uint8_t r, g, b;
};

// Builds a file block by block.
class GifBuilder {
 public:
  GifBuilder(uint32_t width, uint32_t height, const std::vector<Rgb>& global = {},
             uint8_t background = 0, const char* signature = "GIF89a") {
    for (int i = 0; i < 6; ++i) bytes.push_back(static_cast<uint8_t>(signature[i]));
    Le16(width);
    Le16(height);
    const uint32_t bits = TableBits(global.size());
    bytes.push_back(static_cast<uint8_t>(global.empty() ? 0x70 : (0xF0 | bits)));
    bytes.push_back(background);
    bytes.push_back(0);
    Table(global, bits);
  }
  GifBuilder& Control(uint8_t disposal, uint32_t delay, int transparent = -1) {
    const uint8_t packed = static_cast<uint8_t>((disposal << 2) | (transparent >= 0 ? 1 : 0));
    bytes.insert(bytes.end(), {0x21, 0xF9, 4, packed});
    Le16(delay);
    bytes.push_back(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
    bytes.push_back(0);
    return *this;
  }
  GifBuilder& Comment(const std::string& text) {
    bytes.insert(bytes.end(), {0x21, 0xFE, static_cast<uint8_t>(text.size())});
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
  // An image of index pixels; data overrides the literal coding of pixels.
  GifBuilder& Image(uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                    const std::vector<uint8_t>& pixels, const std::vector<Rgb>& local = {},
                    bool interlaced = false, uint32_t code_size = 0,
                    const std::vector<uint8_t>* data = nullptr) {
    bytes.push_back(0x2C);
    Le16(left);
    Le16(top);
    Le16(width);
    Le16(height);
    const uint32_t bits = TableBits(local.size());
    bytes.push_back(static_cast<uint8_t>((local.empty() ? 0 : (0x80 | bits)) | (interlaced ? 0x40 : 0)));
    Table(local, bits);
    const uint32_t m = code_size != 0 ? code_size : 8;
    bytes.push_back(static_cast<uint8_t>(m));
    const std::vector<uint8_t> coded = data != nullptr ? *data : LiteralLzw(m, pixels);
    bytes.insert(bytes.end(), coded.begin(), coded.end());
    return *this;
  }
  GifBuilder& Raw(const std::vector<uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  std::vector<uint8_t> Finish() {
    bytes.push_back(0x3B);
    return bytes;
  }
  std::vector<uint8_t> bytes;

 private:
  static uint32_t TableBits(size_t entries) {
    uint32_t bits = 0;
    while ((2u << bits) < entries && bits < 7) ++bits;
    return bits;
  }
  void Le16(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Table(const std::vector<Rgb>& t, uint32_t bits) {
    if (t.empty()) return;
    for (uint32_t k = 0; k < (2u << bits); ++k) {
      const Rgb c = k < t.size() ? t[k] : Rgb{0, 0, 0};
      bytes.insert(bytes.end(), {c.r, c.g, c.b});
    }
  }
};

}  // namespace giftest

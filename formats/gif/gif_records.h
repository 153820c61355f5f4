// The fixed records of a GIF file. All multi-byte fields are little-endian;
// the structs are byte arrays so that they can be read and written as they
// lie in the file on any host.
#pragma once
#include <cstdint>

#include "formats/common/byte_reader.h"

namespace gif {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;

constexpr uint8_t kLabelGraphicControl = 0xF9;
constexpr uint8_t kLabelComment = 0xFE;
constexpr uint8_t kLabelPlainText = 0x01;
constexpr uint8_t kLabelApplication = 0xFF;
// Not a standard label, but some writers put 0xF1 blocks between images; a
// missing image-data terminator is recognised in front of it too.
constexpr uint8_t kLabelF1 = 0xF1;

constexpr uint32_t kMaxCodeBits = 12;
constexpr uint32_t kTableSize = 1u << kMaxCodeBits;  // 4096 codes
// The largest minimum code size whose clear and end codes fit the table
// with room for strings.
constexpr uint32_t kMaxMinimumCodeSize = 11;


// Logical screen descriptor, right after the 6-byte signature.
//   0 width u16, 2 height u16,
//   4 packed: bit 7 global table, bits 4-6 colour resolution, bit 3 sorted,
//             bits 0-2 table size n (2^(n+1) entries),
//   5 background colour index, 6 pixel aspect ratio.
struct LogicalScreen {
  uint8_t bytes[7];
  uint32_t Width() const { return fbio::LoadLe16(bytes); }
  uint32_t Height() const { return fbio::LoadLe16(bytes + 2); }
  uint8_t Packed() const { return bytes[4]; }
  bool HasGlobalTable() const { return (bytes[4] & 0x80) != 0; }
  uint32_t TableBits() const { return bytes[4] & 7u; }
  uint8_t Background() const { return bytes[5]; }
};
static_assert(sizeof(LogicalScreen) == 7, "logical screen descriptor is 7 bytes");

// Image descriptor including its 0x2C introducer.
//   0 introducer, 1 left u16, 3 top u16, 5 width u16, 7 height u16,
//   9 packed: bit 7 local table, bit 6 interlaced, bit 5 sorted, bits 0-2 size n.
struct ImageDescriptor {
  uint8_t bytes[10];
  uint32_t Left() const { return fbio::LoadLe16(bytes + 1); }
  uint32_t Top() const { return fbio::LoadLe16(bytes + 3); }
  uint32_t Width() const { return fbio::LoadLe16(bytes + 5); }
  uint32_t Height() const { return fbio::LoadLe16(bytes + 7); }
  uint8_t Packed() const { return bytes[9]; }
  bool HasLocalTable() const { return (bytes[9] & 0x80) != 0; }
  bool Interlaced() const { return (bytes[9] & 0x40) != 0; }
  uint32_t TableBits() const { return bytes[9] & 7u; }
};
static_assert(sizeof(ImageDescriptor) == 10, "image descriptor is 10 bytes");

// Comments longer than this (characters) are cut; the rest is skipped.
constexpr uint32_t kMaxCommentLength = 1u << 20;

// Application extension: an 11-byte block of identifier (8) and
// authentication code (3), then data sub-blocks. The looping extension's
// first sub-block is 3 bytes: 1, then the loop count u16 (0 = forever).
constexpr uint8_t kApplicationBlockSize = 11;
constexpr char kNetscapeLoop[12] = "NETSCAPE2.0";
constexpr char kAnimextsLoop[12] = "ANIMEXTS1.0";

// Graphic control extension body (after 0x21 0xF9 and the size byte 4):
//   0 packed: bits 2-4 disposal method, bit 1 user input, bit 0 transparency,
//   1 delay in hundredths of a second u16, 3 transparent index.
struct GraphicControl {
  uint8_t bytes[4];
};
static_assert(sizeof(GraphicControl) == 4, "graphic control body is 4 bytes");

// Disposal methods: what happens to an image's rectangle before the next
// image is drawn.
constexpr uint8_t kDisposeNone = 0;
constexpr uint8_t kDisposeKeep = 1;
constexpr uint8_t kDisposeBackground = 2;
constexpr uint8_t kDisposePrevious = 3;

}  // namespace gif

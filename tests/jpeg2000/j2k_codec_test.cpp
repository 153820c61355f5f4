// The codec on its own: the order of its virtual operations (part of the
// binary contract with modules) and what it asks of its input.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "formats/common/byte_reader.h"
#include "host/jpeg2000.h"

namespace {

// Itanium ABI: a pointer to a virtual member holds 1 + the byte offset of
// its vtable entry.
template <typename Member>
long EntryOf(Member member) {
  uintptr_t words[2];
  static_assert(sizeof(Member) == sizeof words, "Itanium member function pointer");
  std::memcpy(words, &member, sizeof words);
  return (words[0] & 1) != 0 ? static_cast<long>((words[0] - 1) / sizeof(void*)) : -1;
}

TEST(J2kCodec, CallbacksAreTheFirstFourSlots) {
  EXPECT_EQ(EntryOf(&JPEG2000::ReadInput), 0);
  EXPECT_EQ(EntryOf(&JPEG2000::SeekInput), 1);
  EXPECT_EQ(EntryOf(&JPEG2000::WriteOutput), 2);
  EXPECT_EQ(EntryOf(&JPEG2000::SeekOutput), 3);
}

// Input from memory, with every seek recorded; its size may be claimed
// larger than the bytes it holds.
class MemoryCodec : public JPEG2000 {
 public:
  explicit MemoryCodec(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  uint32_t ReadInput(void* buffer, uint32_t count) override {
    reads.push_back(count);
    const uint64_t left = pos < static_cast<int64_t>(data.size()) ? data.size() - pos : 0;
    const uint32_t n = count < left ? count : static_cast<uint32_t>(left);
    if (n != 0) std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
  int32_t SeekInput(int32_t offset, int32_t origin) override {
    seeks.emplace_back(offset, origin);
    const int64_t base = origin == 0 ? 0 : origin == 1 ? pos : InputSize();
    if (base + offset < 0 || base + offset > InputSize()) return -1;
    pos = base + offset;
    return 0;
  }
  uint64_t WriteOutput(const void*, uint32_t count) override { return count; }
  int32_t SeekOutput(int32_t, int32_t) override { return 0; }
  int64_t InputSize() override { return claimed_size >= 0 ? claimed_size : static_cast<int64_t>(data.size()); }

  std::vector<uint8_t> data;
  int64_t pos = 0;
  int64_t claimed_size = -1;
  std::vector<uint32_t> reads;
  std::vector<std::pair<int32_t, int32_t>> seeks;
};

const std::vector<uint8_t> kSignatureBox = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

TEST(J2kCodec, FormatFromTheFirstTwelveBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    JPEG2000_Fmt format;
  };
  std::vector<uint8_t> jp2 = kSignatureBox;
  jp2.insert(jp2.end(), 20, 0);
  const Case cases[] = {
      {jp2, JPEG2000_JP2},
      {{0xFF, 0x4F, 0xFF, 0x51, 0, 47}, JPEG2000_JPC},
      {{0xFF, 0x4F, 0xFF, 0x52}, JPEG2000_Unknown},  // SOC without SIZ
      {std::vector<uint8_t>(kSignatureBox.begin(), kSignatureBox.begin() + 11), JPEG2000_Unknown},
      {{}, JPEG2000_Unknown},
  };
  for (const Case& c : cases) {
    MemoryCodec codec(c.bytes);
    codec.pos = 5;  // wherever the stream was left
    EXPECT_EQ(codec.GetFormat(), c.format);
    ASSERT_FALSE(codec.seeks.empty());
    EXPECT_EQ(codec.seeks[0], std::make_pair(0, 0));
    ASSERT_FALSE(codec.reads.empty());
    EXPECT_EQ(codec.reads[0], 12u);
  }
}

// A box that claims 2.25 GiB in a file said to hold 4 GiB: the skip over
// it does not fit a 32-bit offset and is refused, never passed on cut
// short (which would seek backwards).
TEST(J2kCodec, SkipsBeyondThirtyTwoBitsAreRefused) {
  std::vector<uint8_t> file = kSignatureBox;
  const std::vector<uint8_t> ftyp = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ',
                                     0, 0, 0, 0, 'j', 'p', '2', ' '};
  file.insert(file.end(), ftyp.begin(), ftyp.end());
  uint8_t huge[8] = {0, 0, 0, 0, 'f', 'r', 'e', 'e'};
  fbio::StoreBe32(huge, 0x90000000u);
  file.insert(file.end(), huge, huge + 8);
  file.insert(file.end(), 64, 0);
  MemoryCodec codec(file);
  codec.claimed_size = int64_t{1} << 32;
  uint16_t components = 0;
  uint32_t height = 0, width = 0, colour = 0;
  uint8_t depth = 0;
  int32_t format = 0;
  EXPECT_LT(codec.GetPageInfo(&components, &height, &width, &depth, &colour, &format), 0);
  for (const auto& seek : codec.seeks) EXPECT_GE(seek.first, 0) << "origin " << seek.second;
  // The library's own word on it is kept for the caller, not printed.
  EXPECT_STRNE(codec.LastMessage(), "");
}

}  // namespace

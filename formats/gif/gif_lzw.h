// GIF's variable-width LZW coding. One coder object holds the whole state of
// one image with every table inside the object, so that neither direction
// allocates anything per code. Where compressed or pixel bytes come from and
// where they go are the two virtual byte operations that the reading side
// (GifPageDecoder) and the writing side (GifPageEncoder) supply.
#pragma once
#include <cstdint>

#include "gif_records.h"

class GifLzwCoder {
 public:
  GifLzwCoder() = default;
  virtual ~GifLzwCoder() = default;
  GifLzwCoder(const GifLzwCoder&) = delete;
  GifLzwCoder& operator=(const GifLzwCoder&) = delete;

  // Decodes one image's data sub-blocks (read through GetInput) into pixels
  // handed to PutOutput in pieces of at most output_capacity bytes. Returns
  // 0, the overrun warning when a string or the pixels do not fit, the last
  // stream status when the data end before the first code, the cancel
  // status or a failure of PutOutput.
  [[nodiscard]] virtual int32_t Decode(uint32_t output_capacity, uint32_t minimum_code_size);
  // Encodes the pixels delivered by GetInput as data sub-blocks, terminator
  // included, handed to PutOutput. Pixel values are masked to the code size.
  [[nodiscard]] virtual int32_t Encode(uint32_t minimum_code_size);
  // Fills up to count bytes; returns how many were delivered, 0 at the end.
  virtual uint32_t GetInput(uint8_t* buffer, uint32_t count);
  // Takes count bytes; a negative status stops the coder.
  [[nodiscard]] virtual int32_t PutOutput(const uint8_t* buffer, uint32_t count);

 protected:
  // Status of the last failed stream read, recorded by GetInput.
  int32_t last_stream_status_ = 0;

 private:
  // ---- shared ----
  uint32_t code_width_ = 0;
  uint32_t largest_code_ = 0;
  uint32_t clear_code_ = 0;
  uint32_t end_code_ = 0;
  uint32_t first_free_ = 0;
  uint32_t minimum_code_size_ = 0;
  uint32_t bit_buffer_ = 0;
  uint32_t bits_held_ = 0;

  void SetWidth(uint32_t width);

  // ---- decoder ----
  uint32_t next_code_ = 0;
  uint32_t out_capacity_ = 0;  // of out_: whole pieces, as many as fit 64 KiB
  uint32_t out_piece_ = 0;     // the most PutOutput takes at a time
  uint32_t out_fill_ = 0;
  uint8_t* block_ = nullptr;  // 255-byte sub-block buffer, owned during Decode
  uint8_t* out_ = nullptr;    // output row buffer, owned during Decode
  // A prefix of 0xFFFF marks a code not yet defined. Index 4096 exists so
  // that a corrupt chain can be followed one step and recognised.
  uint32_t prefix_[gif::kTableSize + 1] = {};
  uint8_t suffix_[gif::kTableSize + 1] = {};
  uint8_t stack_[gif::kTableSize] = {};  // strings unwind from the top down
  // String length of each code, 0 where unknown (a code defined on top of
  // an undefined one in corrupt data): known strings are unwound straight
  // into the output buffer.
  uint16_t length_[gif::kTableSize + 1] = {};
  // Where each code's string was last written, counted in pixels from the
  // start of the image. While that is still in the output buffer the string
  // is copied from there instead of unwound code by code.
  uint64_t where_[gif::kTableSize + 1] = {};
  uint64_t flushed_ = 0;  // pixels handed to PutOutput before the buffer's start

  void ResetDecodeTable();
  uint32_t FetchSubBlock();
  [[nodiscard]] int32_t Emit(const uint8_t* pixels, uint32_t count);
  [[nodiscard]] int32_t Deliver();
  [[nodiscard]] int32_t DecodeLoop();

  // ---- encoder ----
  struct TrieNode {
    uint16_t child;    // first child, 0xFFFF for none
    uint16_t sibling;  // next sibling, 0xFFFF for none
    uint8_t symbol;
    uint8_t unused;
  };
  struct PendingCode {
    uint16_t code;
    uint8_t width;
    uint8_t unused;
  };
  static constexpr uint32_t kInputSize = 16384;
  static constexpr uint32_t kRereadSize = 2 * gif::kTableSize;

  TrieNode* trie_ = nullptr;    // 4096 nodes, owned during Encode
  uint8_t* input_ = nullptr;    // kInputSize pixels, owned during Encode
  uint8_t* block_out_ = nullptr;  // 255 bytes of the current sub-block
  uint32_t block_fill_ = 0;
  uint32_t next_node_ = 0;  // 0xFFFF when the table is full
  uint32_t input_pos_ = 0;
  uint32_t input_len_ = 0;
  uint32_t pixel_mask_ = 0;
  // Codes produced since the last clear: at most one per table entry.
  PendingCode pending_[gif::kTableSize] = {};
  uint32_t pending_count_ = 0;
  // Pixels taken back at a clear, encoded again afterwards (last pushed first).
  uint8_t reread_[kRereadSize] = {};
  uint32_t reread_count_ = 0;

  void ResetTrie();
  void Grow();
  [[nodiscard]] int32_t PutByte(uint8_t byte);
  [[nodiscard]] int32_t PutCode(uint32_t code, uint32_t width);
  [[nodiscard]] int32_t PutPending(uint32_t count);
  bool NextSymbol(uint8_t* symbol);
  [[nodiscard]] int32_t EncodeLoop();
  [[nodiscard]] int32_t TakeBackAndClear(uint32_t current, uint8_t symbol, uint32_t* restart);
};

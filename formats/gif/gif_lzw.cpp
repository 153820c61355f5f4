#include "gif_lzw.h"

#include <cstring>

#include "host/memory.h"
#include "module/status_codes.h"

namespace {
constexpr uint32_t kUndefined = 0xFFFF;
constexpr uint32_t kSubBlockMax = 255;
}  // namespace

uint32_t GifLzwCoder::GetInput(uint8_t*, uint32_t) { return 0; }
int32_t GifLzwCoder::PutOutput(const uint8_t*, uint32_t) { return static_cast<int32_t>(0xFFFFFFFFu); }

void GifLzwCoder::SetWidth(uint32_t width) {
  code_width_ = width;
  largest_code_ = (1u << width) - 1;
}

// ============================================================================
// Decoding
// ============================================================================

// The roots never change; every other code starts undefined, and after a
// clear only the codes defined since are undefined again.
void GifLzwCoder::ResetDecodeTable() {
  for (uint32_t c = 0; c < clear_code_; ++c) {
    prefix_[c] = 0;
    suffix_[c] = static_cast<uint8_t>(c);
    length_[c] = 1;
  }
  for (uint32_t c = clear_code_; c <= gif::kTableSize; ++c) {
    prefix_[c] = kUndefined;
    length_[c] = 0;
  }
}

// Reads the next sub-block into block_ and returns its length; 0 at the end
// of the data: a zero length byte (the terminator) or a read that delivers
// nothing.
uint32_t GifLzwCoder::FetchSubBlock() {
  if (GetInput(block_, 1) == 0 || block_[0] == 0) return 0;
  const uint32_t length = block_[0];
  const uint32_t delivered = GetInput(block_, length);
  return delivered < length ? delivered : length;
}

// Hands the buffer to PutOutput in pieces; the first failure, else the
// status of the last piece.
int32_t GifLzwCoder::Deliver() {
  int32_t s = status::kOk;
  for (uint32_t at = 0; at < out_fill_; at += out_piece_) {
    const uint32_t n = out_fill_ - at < out_piece_ ? out_fill_ - at : out_piece_;
    s = PutOutput(out_ + at, n);
    if (status::Failed(s)) break;
  }
  flushed_ += out_fill_;
  out_fill_ = 0;
  return s;
}

int32_t GifLzwCoder::Emit(const uint8_t* pixels, uint32_t count) {
  while (count != 0) {
    if (out_fill_ == out_capacity_) {
      const int32_t s = Deliver();
      if (status::Failed(s)) return s;
    }
    uint32_t n = out_capacity_ - out_fill_;
    if (n > count) n = count;
    std::memcpy(out_ + out_fill_, pixels, n);
    out_fill_ += n;
    pixels += n;
    count -= n;
  }
  return status::kOk;
}

// The hot state lives in locals while codes are decoded: a pixel stored
// through a byte pointer could alias any member and force it to be reloaded
// for every code.
int32_t GifLzwCoder::DecodeLoop() {
  const uint32_t clear = clear_code_, end = end_code_, first_free = first_free_;
  const uint32_t capacity = out_capacity_;
  uint8_t* const block = block_;
  uint8_t* const out = out_;
  uint8_t* const stack_top = stack_ + sizeof(stack_);
  uint32_t bits = 0, held = 0, pos = 0, len = 0;
  uint32_t width = 0, mask = 0, grow_at = 0, read = 0, next = first_free_;
  uint32_t fill = out_fill_;

  auto reset = [&] {
    for (uint32_t c = first_free; c < next; ++c) {
      prefix_[c] = kUndefined;
      length_[c] = 0;
    }
    width = minimum_code_size_ + 1;
    mask = (1u << width) - 1;
    grow_at = 1u << width;
    read = next = first_free;
  };
  // codes read runs one ahead of the table, so the width grows when the
  // next free code reaches 1 << width. At 12 bits it stays: a full table
  // keeps being read at 12 bits until a clear code comes (deferred clear).
  auto next_code = [&](uint32_t* code) -> bool {
    while (held < width) {
      if (pos >= len) {
        len = FetchSubBlock();
        pos = 0;
        if (len == 0) return false;
      }
      bits |= static_cast<uint32_t>(block[pos++]) << held;
      held += 8;
    }
    *code = bits & mask;
    bits >>= width;
    held -= width;
    if (++read > grow_at && width < gif::kMaxCodeBits) {
      ++width;
      mask = (1u << width) - 1;
      grow_at = 1u << width;
    }
    return true;
  };
  auto emit = [&](const uint8_t* pixels, uint32_t count) {
    out_fill_ = fill;
    const int32_t s = Emit(pixels, count);
    fill = out_fill_;
    return s;
  };
  auto done = [&](int32_t result) {
    out_fill_ = fill;
    next_code_ = next;
    return result;
  };

  reset();
  uint32_t code = 0;
  // The data start with any number of clear codes. Running out while the
  // first code is sought reports a failed read, if there was one.
  do {
    if (!next_code(&code)) return done(last_stream_status_);
    if (code == clear) reset();
  } while (code == clear);
  if (code == end) return done(status::kOk);

  uint32_t old_code = code;
  uint8_t first_byte = static_cast<uint8_t>(code);
  uint64_t previous_at = flushed_ + fill;  // where old_code's string starts
  int32_t s = emit(&first_byte, 1);
  if (status::Failed(s)) return done(s);

  for (;;) {
    if (!next_code(&code)) return done(status::kOk);  // data ended without an end code
    if (code == clear) {
      do {
        reset();
        if (!next_code(&code)) return done(last_stream_status_);
      } while (code == clear);
      if (code == end) return done(status::kOk);
      old_code = code;
      first_byte = static_cast<uint8_t>(code);
      previous_at = flushed_ + fill;
      s = emit(&first_byte, 1);
      if (status::Failed(s)) return done(s);
      continue;
    }
    if (code == end) return done(status::kOk);

    const uint32_t incoming = code;
    // A code not yet defined is the one about to be: the previous string
    // plus its own first byte.
    const bool self = prefix_[code] == kUndefined;
    const uint32_t base = self ? old_code : code;
    const uint32_t length = length_[base];
    const uint32_t total = length + (self ? 1u : 0u);
    const uint64_t here = flushed_ + fill;
    if (length != 0 && total <= capacity - fill) {
      uint8_t* const start = out + fill;
      const uint64_t from = where_[base];
      if (base >= first_free && from >= flushed_ && from + length <= here) {
        // Written before and still in the buffer: one copy. Most strings are
        // short: 16 bytes are moved whole (through a register, as the source
        // may end right where the string goes) and what lies beyond the
        // string is written over later.
        const uint8_t* const source = out + (from - flushed_);
        if (length <= 16 && capacity - fill >= 17 && static_cast<size_t>(source - out) + 16 <= capacity) {
          uint8_t sixteen[16];
          std::memcpy(sixteen, source, 16);
          std::memcpy(start, sixteen, 16);
        } else {
          std::memcpy(start, source, length);
        }
        first_byte = *start;
      } else {
        // Unwind it into the buffer, back to front.
        uint8_t* p = start + length;
        uint32_t c = base;
        while (c >= first_free && p > start + 1) {
          *--p = suffix_[c];
          c = prefix_[c];
        }
        first_byte = suffix_[c];
        *start = first_byte;
      }
      if (self) start[length] = first_byte;
      fill += total;
    } else {
      uint8_t* sp = stack_top;
      if (self) {
        *--sp = first_byte;
        code = old_code;
      }
      while (code >= first_free) {
        if (sp == stack_) return done(status::kWarnSurplusData);
        *--sp = suffix_[code];
        code = prefix_[code];
        if (code > gif::kTableSize) return done(status::kOk);  // corrupt chain
      }
      if (sp == stack_) return done(status::kWarnSurplusData);
      first_byte = suffix_[code];
      *--sp = first_byte;
      s = emit(sp, static_cast<uint32_t>(stack_top - sp));
      if (status::Failed(s)) return done(s);
    }

    if (next < gif::kTableSize) {
      prefix_[next] = old_code;
      suffix_[next] = first_byte;
      const uint32_t old_length = length_[old_code];
      length_[next] = static_cast<uint16_t>(old_length != 0 ? old_length + 1 : 0);
      // The previous string and this one's first byte lie side by side.
      where_[next] = previous_at;
      ++next;
    }
    if (incoming >= first_free) where_[incoming] = here;
    previous_at = here;
    old_code = incoming;
  }
}

int32_t GifLzwCoder::Decode(uint32_t output_capacity, uint32_t minimum_code_size) {
  // A clear code beyond 2048 would leave no room for strings in the table.
  if (minimum_code_size > gif::kMaxMinimumCodeSize) return status::kInvalidContent;
  if (output_capacity == 0) return status::kOk;
  block_ = static_cast<uint8_t*>(MKallocI(kSubBlockMax, 255));
  if (block_ == nullptr) return status::kOutOfMemory;
  // Several pieces are buffered so that strings written in earlier rows can
  // still be copied from where they were written.
  out_piece_ = output_capacity;
  out_capacity_ = output_capacity < 32768 ? 65536 / output_capacity * output_capacity : output_capacity;
  out_ = static_cast<uint8_t*>(MKallocI(out_capacity_, 255));
  if (out_ == nullptr) {
    MKfree(block_);
    block_ = nullptr;
    return status::kOutOfMemory;
  }
  minimum_code_size_ = minimum_code_size;
  clear_code_ = 1u << minimum_code_size;
  end_code_ = clear_code_ + 1;
  first_free_ = clear_code_ + 2;
  bits_held_ = bit_buffer_ = out_fill_ = 0;
  flushed_ = 0;
  next_code_ = first_free_;
  ResetDecodeTable();

  int32_t result = DecodeLoop();
  if (out_fill_ != 0 && !status::Failed(result)) {
    const int32_t s = Deliver();
    // An overrun found while unwinding a string is kept unless the last
    // delivery says more.
    if (s != status::kOk || result == status::kOk) result = s;
  }
  out_fill_ = 0;
  MKfree(out_);
  MKfree(block_);
  out_ = block_ = nullptr;
  return result;
}

// ============================================================================
// Encoding
// ============================================================================

void GifLzwCoder::ResetTrie() {
  for (uint32_t c = 0; c < clear_code_; ++c) {
    trie_[c].child = static_cast<uint16_t>(kUndefined);
    trie_[c].sibling = static_cast<uint16_t>(kUndefined);
    trie_[c].symbol = static_cast<uint8_t>(c);
  }
  next_node_ = first_free_;
  SetWidth(minimum_code_size_ + 1);
}

// The next code the table hands out is next_node_; once it reaches
// 1 << width the decoder reads one bit more, and so the encoder writes one
// more. A full table (0xFFFF) leaves the width at 12.
inline void GifLzwCoder::Grow() {
  if (next_node_ > largest_code_ && code_width_ < gif::kMaxCodeBits) SetWidth(code_width_ + 1);
}

int32_t GifLzwCoder::PutByte(uint8_t byte) {
  if (block_fill_ == kSubBlockMax) {
    const uint8_t length = static_cast<uint8_t>(kSubBlockMax);
    int32_t s = PutOutput(&length, 1);
    if (status::Failed(s)) return s;
    s = PutOutput(block_out_, kSubBlockMax);
    if (status::Failed(s)) return s;
    block_fill_ = 0;
  }
  block_out_[block_fill_++] = byte;
  return status::kOk;
}

int32_t GifLzwCoder::PutCode(uint32_t code, uint32_t width) {
  bit_buffer_ |= (code & ((1u << width) - 1)) << bits_held_;
  bits_held_ += width;
  while (bits_held_ >= 8) {
    const int32_t s = PutByte(static_cast<uint8_t>(bit_buffer_));
    if (status::Failed(s)) return s;
    bit_buffer_ >>= 8;
    bits_held_ -= 8;
  }
  return status::kOk;
}

int32_t GifLzwCoder::PutPending(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t s = PutCode(pending_[i].code, pending_[i].width);
    if (status::Failed(s)) return s;
  }
  return status::kOk;
}

inline bool GifLzwCoder::NextSymbol(uint8_t* symbol) {
  if (reread_count_ != 0) {
    *symbol = reread_[--reread_count_];
    return true;
  }
  if (input_pos_ >= input_len_) {
    input_len_ = GetInput(input_, kInputSize);
    if (input_len_ > kInputSize) input_len_ = kInputSize;
    input_pos_ = 0;
    if (input_len_ == 0) return false;
  }
  *symbol = static_cast<uint8_t>(input_[input_pos_++] & pixel_mask_);
  return true;
}

// The table is full and the string `current` has no child for `symbol`:
// write what is pending and clear. When the string is a single pixel, the
// run of single-pixel codes at the end of the pending queue is taken back
// with it and encoded again after the clear, where codes are short.
int32_t GifLzwCoder::TakeBackAndClear(uint32_t current, uint8_t symbol, uint32_t* restart) {
  uint32_t clear_width = code_width_;
  int32_t s;
  uint32_t literals = 0;
  if (current < clear_code_) {
    // At least a quarter of the pending codes is written. Taking back all
    // of them would replay the same pixels into the same full table,
    // forever, for an image whose pixel pairs never repeat.
    const uint32_t limit = pending_count_ - pending_count_ / 4;
    while (literals < limit && pending_[pending_count_ - 1 - literals].code < clear_code_) {
      ++literals;
    }
    if (reread_count_ + literals + 2 > kRereadSize) literals = 0;
  }
  if (current < clear_code_ && reread_count_ + literals + 2 <= kRereadSize) {
    reread_[reread_count_++] = symbol;
    reread_[reread_count_++] = static_cast<uint8_t>(current);
    const uint32_t kept = pending_count_ - literals;
    for (uint32_t i = pending_count_; i > kept; --i) {
      reread_[reread_count_++] = static_cast<uint8_t>(pending_[i - 1].code);
    }
    // The decoder reads the code after the last one written with the width
    // that code was queued at, not the width the table has grown to since.
    if (literals != 0) clear_width = pending_[kept].width;
    s = PutPending(kept);
    if (status::Failed(s)) return s;
    *restart = reread_[--reread_count_];
  } else {
    s = PutPending(pending_count_);
    if (status::Failed(s)) return s;
    s = PutCode(current, code_width_);
    if (status::Failed(s)) return s;
    Grow();
    clear_width = code_width_;
    *restart = symbol;
  }
  pending_count_ = 0;
  s = PutCode(clear_code_, clear_width);
  if (status::Failed(s)) return s;
  ResetTrie();
  return status::kOk;
}

int32_t GifLzwCoder::EncodeLoop() {
  pending_count_ = 0;
  reread_count_ = 0;
  input_len_ = GetInput(input_, kInputSize);
  if (input_len_ > kInputSize) input_len_ = kInputSize;
  // An empty image is written as clear code, code 0, end code.
  uint32_t current = input_len_ != 0 ? (input_[0] & pixel_mask_) : 0;
  input_pos_ = input_len_ != 0 ? 1 : 0;
  int32_t s = PutCode(clear_code_, minimum_code_size_ + 1);
  if (status::Failed(s)) return s;
  Grow();
  bool full = false;

  uint8_t symbol = 0;
  while (NextSymbol(&symbol)) {
    uint32_t child = trie_[current].child;
    while (child != kUndefined && trie_[child].symbol != symbol) child = trie_[child].sibling;
    if (child != kUndefined) {
      current = child;
      continue;
    }
    if (!full) {
      pending_[pending_count_].code = static_cast<uint16_t>(current);
      pending_[pending_count_].width = static_cast<uint8_t>(code_width_);
      ++pending_count_;
      Grow();
      TrieNode& node = trie_[next_node_];
      node.child = static_cast<uint16_t>(kUndefined);
      node.symbol = symbol;
      node.sibling = trie_[current].child;
      trie_[current].child = static_cast<uint16_t>(next_node_);
      if (++next_node_ >= gif::kTableSize) {
        next_node_ = kUndefined;
        full = true;
      }
      current = symbol;
      continue;
    }
    uint32_t restart = 0;
    s = TakeBackAndClear(current, symbol, &restart);
    if (status::Failed(s)) return s;
    full = false;
    current = restart;
  }

  s = PutPending(pending_count_);
  if (status::Failed(s)) return s;
  pending_count_ = 0;
  s = PutCode(current, code_width_);
  if (status::Failed(s)) return s;
  Grow();
  s = PutCode(end_code_, code_width_);
  if (status::Failed(s)) return s;
  Grow();
  if (bits_held_ != 0) {
    s = PutByte(static_cast<uint8_t>(bit_buffer_));
    if (status::Failed(s)) return s;
    bit_buffer_ = 0;
    bits_held_ = 0;
  }
  static const uint8_t kTerminator = 0;
  if (block_fill_ != 0) {
    const uint8_t length = static_cast<uint8_t>(block_fill_);
    s = PutOutput(&length, 1);
    if (status::Failed(s)) return s;
    s = PutOutput(block_out_, block_fill_);
    if (status::Failed(s)) return s;
    block_fill_ = 0;
  }
  return PutOutput(&kTerminator, 1);
}

int32_t GifLzwCoder::Encode(uint32_t minimum_code_size) {
  uint32_t m = minimum_code_size < 2 ? 2 : minimum_code_size;
  if (m > 8) m = 8;  // pixels are bytes
  input_ = static_cast<uint8_t*>(MKallocI(kInputSize, 255));
  block_out_ = static_cast<uint8_t*>(MKallocI(kSubBlockMax, 255));
  trie_ = static_cast<TrieNode*>(MKallocI(sizeof(TrieNode) * gif::kTableSize, 255));
  int32_t result = status::kOutOfMemory;
  if (input_ != nullptr && block_out_ != nullptr && trie_ != nullptr) {
    minimum_code_size_ = m;
    clear_code_ = 1u << m;
    end_code_ = clear_code_ + 1;
    first_free_ = clear_code_ + 2;
    pixel_mask_ = clear_code_ - 1;
    bit_buffer_ = bits_held_ = block_fill_ = 0;
    ResetTrie();
    result = EncodeLoop();
  }
  if (trie_ != nullptr) MKfree(trie_);
  if (block_out_ != nullptr) MKfree(block_out_);
  if (input_ != nullptr) MKfree(input_);
  trie_ = nullptr;
  block_out_ = input_ = nullptr;
  return result;
}

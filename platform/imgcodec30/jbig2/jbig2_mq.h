// The MQ arithmetic encoder of JBIG2 and the integer and symbol-ID coders
// built on it.
#pragma once
#include <cstdint>

#include "jbig2_internal.h"

namespace jbig2 {

// One adaptive context: a state of the probability table and the sense of
// the more probable symbol.
struct MqContext {
  uint8_t index = 0;
  uint8_t mps = 0;
};

class MqEncoder {
 public:
  explicit MqEncoder(PodArray<uint8_t>* out);
  void Encode(MqContext* cx, int bit);
  // Ends the code: the remaining bits of C, then the 0xFF 0xAC end marker
  // (a decoder that reads on finds only 1-bits there). False when memory
  // ran out at any point of the coding.
  [[nodiscard]] bool Finish();

 private:
  void Renormalise();
  void ByteOut();
  void Emit(uint32_t byte);

  PodArray<uint8_t>* out_;
  uint32_t a_ = 0x8000;
  uint32_t c_ = 0;
  int ct_ = 12;
  // B, the byte that a carry may still change; it is not in out_ yet. The
  // coder starts with a virtual byte before the code that is never written.
  uint32_t b_ = 0;
  bool have_b_ = false;
  bool failed_ = false;
};

// The integer coder (IADH, IADW, IAEX, IADT, IAFS, IADS, IAIT, ...): 512
// contexts of its own per kind of value.
class IntegerCoder {
 public:
  [[nodiscard]] bool Init();
  void Encode(MqEncoder* mq, int32_t value);
  // The out-of-band value that ends a run (a height class, a strip).
  void EncodeOob(MqEncoder* mq);

 private:
  void Bits(MqEncoder* mq, uint32_t value, int count, uint32_t* prev);
  PodArray<MqContext> contexts_;
};

// The symbol-ID coder: code_length bits, most significant first, each in
// the context of the bits before it.
class SymbolIdCoder {
 public:
  [[nodiscard]] bool Init(uint32_t code_length);
  void Encode(MqEncoder* mq, uint32_t id);

 private:
  uint32_t length_ = 0;
  PodArray<MqContext> contexts_;
};

}  // namespace jbig2

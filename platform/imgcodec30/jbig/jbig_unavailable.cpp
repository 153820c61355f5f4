// The JBIG decoder of a build without jbigkit: every decode fails with
// kUnavailable, so that readers can tell the user why.
#include "host/jbig.h"

DJBIGDecoder::DJBIGDecoder() = default;
DJBIGDecoder::~DJBIGDecoder() = default;
bool DJBIGDecoder::IsAvailable() { return false; }
void DJBIGDecoder::Release() {}

int32_t DJBIGDecoder::Decode_in(const uint8_t*, size_t, size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  return kUnavailable;
}

uint32_t DJBIGDecoder::GetWidth() const { return 0; }
uint32_t DJBIGDecoder::GetHeight() const { return 0; }
uint32_t DJBIGDecoder::GetPlanes() const { return 0; }
const uint8_t* DJBIGDecoder::GetImage(uint32_t) const { return nullptr; }
const uint8_t* const* DJBIGDecoder::GetImage() const { return nullptr; }

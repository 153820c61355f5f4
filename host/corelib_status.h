// Status codes raised by the host runtime library (facility 2).
#pragma once
#include <cstdint>

namespace corelib {
// A read or write could not move every byte asked for; the count half of
// the result tells how many bytes are available.
constexpr int32_t kShortTransfer = static_cast<int32_t>(0x820203EAu);
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x82020001u);
constexpr int32_t kIoError = static_cast<int32_t>(0x82020002u);
constexpr int32_t kNotSupported = static_cast<int32_t>(0x82020003u);
constexpr int32_t kOutOfRange = static_cast<int32_t>(0x82020004u);
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x82020005u);
constexpr int32_t kTooLarge = static_cast<int32_t>(0x82020006u);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x820203E8u);
}  // namespace corelib

// The module's one export, and the error texts registered while it is loaded.
#include "../host/errors.h"
#include "format_records.h"
#include "status_codes.h"

int32_t DescribeFormat(uint32_t index, FormatInfo* info, FormatFunctions* functions, void* unused);

namespace {

const uint8_t kZeroBlock[16] = {};

int32_t ModuleHook(void*, void*) { return 0; }

const DS_ECodeDescription kErrorTexts[] = {
    {0x2710, "Error initializing zip codec"},
    {0x2711, "Error decompressing data"},
    {0x2712, "Error compressing data"},
};

// Registers the texts at load and removes them at unload.
struct ErrorTextRegistration {
  ErrorTextRegistration() {
    RegisterFacilityErrorInfo(status::kFacility, kErrorTexts, 3, "FormatBase");
  }
  ~ErrorTextRegistration() { UnRegisterFacilityErrorInfo(status::kFacility); }
};
const ErrorTextRegistration kRegistration;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t fmt_GetDllInfo(FormatDllInfo* info) {
  if (info == nullptr || info->size < sizeof(FormatDllInfo)) return status::kBadArgument;
  info->version = kInterfaceVersion;
  info->reserved0 = 0;
  info->format_count = kFormatCount;
  info->zero_block = kZeroBlock;
  info->reserved1 = 0;
  info->hook1 = ModuleHook;
  info->hook2 = ModuleHook;
  info->describe = DescribeFormat;
  return status::kOk;
}

#include "wbmp_params.h"

#include "params/param_tables.h"

namespace {
// Pages reach the writer reduced to bilevel by the host; dithering is allowed
// unless the caller says no.
const FormatEnumEntry kNoYes[] = {{0, u"No"}, {1, u"Yes"}};
}  // namespace

extern const FormatParameter kWbmpWritingParams[1] = {
    {param::kDITH, TableSize(kNoYes), kParamEnum, &kNoYes[1], kNoYes, u"Use Dithering"},
};

int32_t WbmpParameters(FormatParameterList* list, uint32_t flags, int selector) {
  return FillParameterTables(list, flags, selector, kWbmpWritingParams,
                             TableSize(kWbmpWritingParams), nullptr, 0);
}

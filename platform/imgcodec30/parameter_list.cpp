// Descriptor lists. The module's tables are constant data that live as long
// as the module is loaded, so the list refers to them instead of copying:
// a host walks table[0 .. count) and follows the sub-tables of type-10
// entries itself.
#include "host/codec.h"

int32_t Fill_FormatParameters(FormatParameterList* list, const FormatParameter* table,
                              uint32_t count, uint32_t flags) {
  if (list == nullptr || (table == nullptr && count != 0)) return kCodecInvalidArgument;
  list->count = count;
  list->flags = flags;
  list->table = count != 0 ? table : nullptr;
  return 0;
}

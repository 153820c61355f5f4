/*
 * Chooses one of two descriptor tables and passes it on to the codec library, returning that
 * call's result; an empty table is answered locally, where a null list is accepted too.
 */
#include "param_tables.h"

#include "host/codec.h"


int32_t FillParameterTables(FormatParameterList* list, uint32_t flags, int selector,
                            const FormatParameter* writing, uint32_t writing_count,
                            const FormatParameter* reading, uint32_t reading_count) {
  const FormatParameter* table = selector == 0 ? writing : reading;
  const uint32_t count = selector == 0 ? writing_count : reading_count;
  if (count == 0) {
    if (list != nullptr) list->count = 0;
    return 0;
  }
  return Fill_FormatParameters(list, table, count, flags);
}

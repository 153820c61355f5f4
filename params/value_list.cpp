// Value list and request list operations.
//
// A value list is a sorted array of 24-byte entries owned by the host; the
// module finds, inserts and retypes entries in place. Both lists share one
// growth rule, so the host and the module agree on capacities. All storage
// comes from the host allocator.
#include "format_params.h"

#include <cstring>
#include <new>

#include "host/memory.h"
#include "host/strings.h"

namespace {

// Binary search over the sorted entries. Returns true with *index at the
// entry when id is present; otherwise *index is where id belongs.
//
// The loop keeps entries[low] <= id < entries[high] once low has moved; with
// one entry it runs once and still leaves a usable insertion point.
bool Search(const FormatValue* entries, uint64_t count, uint32_t id, uint64_t* index) {
  if (count == 0) {
    *index = 0;
    return false;
  }
  uint64_t low = 0;
  uint64_t high = count;
  do {
    const uint64_t middle = (low + high) / 2;
    const uint32_t key = entries[middle].id;
    if (key == id) {
      *index = middle;
      return true;
    }
    if (id < key)
      high = middle;
    else
      low = middle;
  } while (low + 1 < high);
  if (entries[low].id == id) {
    *index = low;
    return true;
  }
  *index = id < entries[low].id ? low : high;
  return false;
}

// The growth rule shared by both lists. Returns 0 when no capacity fits in
// the address space.
uint64_t GrownCapacity(uint64_t needed, uint64_t used, int32_t growth) {
  auto round_up = [](uint64_t n, uint64_t step) -> uint64_t {
    const uint64_t rem = n % step;
    if (rem == 0) return n;
    if (n > UINT64_MAX - (step - rem)) return 0;
    return n + (step - rem);
  };
  // A growth setting of 0 is never given by the host; treat it as growth 1
  // (exactly what is needed) rather than divide by zero.
  if (growth >= 0) return round_up(needed, growth == 0 ? 1 : static_cast<uint64_t>(growth));
  const uint64_t step = static_cast<uint64_t>(-static_cast<int64_t>(growth));
  uint64_t capacity = used >= 4 * step ? used + used / step : 4 * step;
  if (capacity < needed) capacity = round_up(needed, 4);
  return capacity;
}

// Grows [first, end_allocated) to hold needed entries of entry_size bytes.
// First MKreallocI; when that fails a fresh block from MKallocI takes a copy
// of the used entries. On failure the list is left as it was.
template <typename Entry>
int ReserveEntries(Entry** first, Entry** end_allocated, Entry** end_used, int32_t growth,
                   uint64_t needed) {
  const uint64_t allocated = static_cast<uint64_t>(*end_allocated - *first);
  if (needed <= allocated) return 1;
  const uint64_t used = static_cast<uint64_t>(*end_used - *first);
  const uint64_t capacity = GrownCapacity(needed, used, growth);
  if (capacity < needed || capacity > SIZE_MAX / sizeof(Entry)) return 0;
  const size_t bytes = static_cast<size_t>(capacity) * sizeof(Entry);

  Entry* block = nullptr;
  if (*first != nullptr) block = static_cast<Entry*>(MKreallocI(*first, bytes, 0));
  if (block == nullptr) {
    block = static_cast<Entry*>(MKallocI(bytes, 255));
    if (block == nullptr) return 0;
    if (*first != nullptr) {
      std::memcpy(static_cast<void*>(block), *first, static_cast<size_t>(used) * sizeof(Entry));
      MKfree(*first);
    }
  } else if (capacity > allocated) {
    // MKreallocI zero-fills what it adds, but say so here rather than rely
    // on it: the entries past the used end are expected to be clear.
    std::memset(static_cast<void*>(block + allocated), 0,
                static_cast<size_t>(capacity - allocated) * sizeof(Entry));
  }
  *first = block;
  *end_allocated = block + capacity;
  *end_used = block + used;
  return 1;
}

// Releases what an entry owns and clears its value; the type is kept.
void ReleaseValue(FormatValue* entry) {
  if (entry->type == kValueText) {
    delete entry->value.text;
  } else if (entry->type == kValueBlock) {
    if (entry->value.memory.block != nullptr) MKfree(entry->value.memory.block);
  }
  std::memset(&entry->value, 0, sizeof entry->value);
}

// Opens a cleared entry for id at index (the insertion point). 0 when memory
// runs out; the list is then unchanged.
FormatValue* InsertAt(FormatValueList* list, uint64_t index, uint32_t id, uint32_t type) {
  if (!ValueList_Reserve(list, list->count + 1)) return nullptr;
  FormatValue* entry = list->first + index;
  std::memmove(static_cast<void*>(entry + 1), entry,
               static_cast<size_t>(list->count - index) * sizeof(FormatValue));
  std::memset(static_cast<void*>(entry), 0, sizeof *entry);
  entry->id = id;
  entry->type = type;
  ++list->end_used;
  ++list->count;
  return entry;
}

// The entry for id with the given type, inserting or converting as needed.
// Never fails for an existing entry; returns null only when an insertion
// runs out of memory.
FormatValue* EntryOfType(FormatValueList* list, uint32_t id, uint32_t type) {
  uint64_t index = 0;
  if (Search(list->first, list->count, id, &index)) {
    FormatValue* entry = list->first + index;
    if (entry->type != type) {
      ReleaseValue(entry);
      entry->type = type;
    }
    return entry;
  }
  return InsertAt(list, index, id, type);
}

// Stores a prepared text object under id. text is consumed: it ends up in
// the list or is deleted. An existing text entry keeps its own object and
// takes a copy of the text; should that copy fail, the prepared object
// replaces it, so the entry always holds the new text.
int StoreText(FormatValueList* list, uint32_t id, DStringW* text) {
  uint64_t index = 0;
  if (Search(list->first, list->count, id, &index)) {
    FormatValue* entry = list->first + index;
    if (entry->type == kValueText && entry->value.text != nullptr) {
      if (entry->value.text->Copy(text->c_str(), text->GetLength())) {
        delete text;
      } else {
        delete entry->value.text;
        entry->value.text = text;
      }
      return 1;
    }
    ReleaseValue(entry);
    entry->type = kValueText;
    entry->value.text = text;
    return 1;
  }
  FormatValue* entry = InsertAt(list, index, id, kValueText);
  if (entry == nullptr) {
    delete text;
    return 0;
  }
  entry->value.text = text;
  return 1;
}

// A new empty text object from the class's own allocator, or null. The
// allocation is made by hand so that an allocator that reports failure by
// returning null, as well as one that throws, ends here with null instead of
// a constructor running on a null pointer.
DStringW* NewText() {
  void* storage = nullptr;
  try {
    storage = DStringW::operator new(sizeof(DStringW));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (storage == nullptr) return nullptr;
  return ::new (storage) DStringW();
}

}  // namespace

FormatValue* ValueList_Find(FormatValueList* list, uint32_t id) {
  if (list == nullptr) return nullptr;
  uint64_t index = 0;
  return Search(list->first, list->count, id, &index) ? list->first + index : nullptr;
}

const FormatValue* ValueList_Find(const FormatValueList* list, uint32_t id) {
  return ValueList_Find(const_cast<FormatValueList*>(list), id);
}

int ValueList_SetInteger(FormatValueList* list, uint32_t id, uint32_t value) {
  if (list == nullptr) return 0;
  FormatValue* entry = EntryOfType(list, id, kValueInteger);
  if (entry == nullptr) return 0;
  entry->value.integer = value;
  return 1;
}

int ValueList_SetReal(FormatValueList* list, uint32_t id, double value) {
  if (list == nullptr) return 0;
  FormatValue* entry = EntryOfType(list, id, kValueReal);
  if (entry == nullptr) return 0;
  entry->value.real = value;
  return 1;
}

// The text object is made and filled before the list is touched, so running
// out of memory leaves the list as it was and no entry without its text.
int ValueList_SetText(FormatValueList* list, uint32_t id, const char* text, int length) {
  if (list == nullptr) return 0;
  DStringW* object = NewText();
  if (object == nullptr) return 0;
  if (text != nullptr && length != 0 && !object->Append(text, length)) {
    delete object;
    return 0;
  }
  return StoreText(list, id, object);
}

int ValueList_SetTextW(FormatValueList* list, uint32_t id, const char16_t* text, int length) {
  if (list == nullptr) return 0;
  DStringW* object = NewText();
  if (object == nullptr) return 0;
  if (text != nullptr && length != 0 && !object->Append(text, length)) {
    delete object;
    return 0;
  }
  return StoreText(list, id, object);
}

int ValueList_SetBlock(FormatValueList* list, uint32_t id, void* block, uint64_t size) {
  if (list == nullptr) return 0;
  FormatValue* entry = EntryOfType(list, id, kValueBlock);
  if (entry == nullptr) return 0;
  if (entry->value.memory.block != block) ReleaseValue(entry);  // the block it replaces
  entry->value.memory.size = size;
  entry->value.memory.block = block;
  return 1;
}

int ValueList_Remove(FormatValueList* list, uint32_t id) {
  if (list == nullptr) return 0;
  uint64_t index = 0;
  if (!Search(list->first, list->count, id, &index)) return 0;
  FormatValue* entry = list->first + index;
  ReleaseValue(entry);
  std::memmove(static_cast<void*>(entry), entry + 1,
               static_cast<size_t>(list->count - index - 1) * sizeof(FormatValue));
  --list->count;
  --list->end_used;
  std::memset(static_cast<void*>(list->end_used), 0, sizeof(FormatValue));
  return 1;
}

bool ValueList_GetInteger(const FormatValueList* list, uint32_t id, uint32_t* out) {
  const FormatValue* entry = ValueList_Find(list, id);
  if (entry == nullptr || entry->type != kValueInteger) return false;
  if (out != nullptr) *out = entry->value.integer;
  return true;
}

bool ValueList_GetReal(const FormatValueList* list, uint32_t id, double* out) {
  const FormatValue* entry = ValueList_Find(list, id);
  if (entry == nullptr || entry->type != kValueReal) return false;
  if (out != nullptr) *out = entry->value.real;
  return true;
}

const DStringW* ValueList_GetText(const FormatValueList* list, uint32_t id) {
  const FormatValue* entry = ValueList_Find(list, id);
  if (entry == nullptr || entry->type != kValueText) return nullptr;
  return entry->value.text;
}

int ValueList_Reserve(FormatValueList* list, uint64_t needed) {
  if (list == nullptr) return 0;
  return ReserveEntries(&list->first, &list->end_allocated, &list->end_used, list->growth,
                        needed);
}

int RequestList_Reserve(FormatRequestList* list, uint64_t needed) {
  if (list == nullptr) return 0;
  return ReserveEntries(&list->first, &list->end_allocated, &list->end_used, list->growth,
                        needed);
}

int RequestList_Append(FormatRequestList* list, const FormatRequest& request) {
  if (list == nullptr) return 0;
  if (!RequestList_Reserve(list, list->count + 1)) return 0;
  *list->end_used = request;
  ++list->end_used;
  ++list->count;
  return 1;
}

int RequestList_Append(FormatRequestList* list, uint32_t op, uint32_t integer) {
  FormatRequest request{};
  request.op = op;
  request.param.integer = integer;
  return RequestList_Append(list, request);
}

int RequestList_AppendReal(FormatRequestList* list, uint32_t op, double real) {
  FormatRequest request{};
  request.op = op;
  request.param.real = real;
  return RequestList_Append(list, request);
}

namespace {
// Both lists share one header layout: an empty list with its growth setting.
template <typename List>
void InitList(List* list, int32_t growth) {
  list->first = nullptr;
  list->end_allocated = nullptr;
  list->end_used = nullptr;
  list->count = 0;
  list->growth = growth;
}
}  // namespace

void ValueList_Init(FormatValueList* list, int32_t growth) { InitList(list, growth); }

void ValueList_Clear(FormatValueList* list) {
  if (list == nullptr) return;
  for (uint64_t i = 0; i < list->count; ++i) ReleaseValue(list->first + i);
  if (list->first != nullptr) MKfree(list->first);
  ValueList_Init(list, list->growth);
}

int ValueList_Copy(FormatValueList* dest, const FormatValueList* src) {
  if (dest == nullptr || src == nullptr) return 0;
  FormatValueList copy;
  ValueList_Init(&copy, dest->growth != 0 ? dest->growth : src->growth);
  if (src->count != 0 && !ValueList_Reserve(&copy, src->count)) return 0;
  for (uint64_t i = 0; i < src->count; ++i) {
    const FormatValue& from = src->first[i];
    FormatValue& to = copy.first[i];
    to = from;
    // Count the entry before duplicating what it owns, so a failure below
    // releases exactly the entries copied so far.
    ++copy.count;
    ++copy.end_used;
    if (from.type == kValueText) {
      to.value.text = nullptr;
      if (from.value.text == nullptr) continue;
      DStringW* text = NewText();
      if (text == nullptr || !text->Copy(from.value.text->c_str(), from.value.text->GetLength())) {
        delete text;
        ValueList_Clear(&copy);
        return 0;
      }
      to.value.text = text;
    } else if (from.type == kValueBlock) {
      to.value.memory.block = nullptr;
      if (from.value.memory.block == nullptr || from.value.memory.size == 0) continue;
      if (from.value.memory.size > SIZE_MAX) {
        ValueList_Clear(&copy);
        return 0;
      }
      const size_t size = static_cast<size_t>(from.value.memory.size);
      void* block = MKallocI(size, 255);
      if (block == nullptr) {
        ValueList_Clear(&copy);
        return 0;
      }
      std::memcpy(block, from.value.memory.block, size);
      to.value.memory.block = block;
    }
  }
  ValueList_Clear(dest);
  *dest = copy;
  return 1;
}

void RequestList_Init(FormatRequestList* list, int32_t growth) { InitList(list, growth); }

void RequestList_Clear(FormatRequestList* list) {
  if (list == nullptr) return;
  if (list->first != nullptr) MKfree(list->first);
  RequestList_Init(list, list->growth);
}

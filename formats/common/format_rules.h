// Rules every format follows at the entry points, written once:
//
// - A format that stores one page per file writes page 0; every page from
//   1 on gets the per-page status 0x4203FFFE, so a host offering three
//   pages learns that two were not written, not only the second.
// - When prepare write fails, page 0's status carries the error as well as
//   the result does: a host that looks only at the per-page statuses must
//   not take a refused page for an accepted one.
// - A request that cannot be appended (the list could not grow) fails the
//   call with 0x826503E8: a host that never learns of a reduction or a
//   palette request would hand over rows in a layout nobody asked for.
// - A value that cannot be stored in a page's value list fails page info
//   with 0x826503E8 rather than describing a page with a missing ITYP.
#pragma once
#include <cstdint>

#include "host/winapi.h"
#include "module/status_codes.h"
#include "params/format_params.h"

namespace fbrules {

// The handle check of every entry point that takes a handle: null, or a
// context that is not wholly accessible, gives null (the caller answers
// 0x82650001). Formats that write into their context at every call check it
// for writing, the others for reading.
enum class Access { kRead, kWrite };
template <typename Context, Access access = Access::kRead>
Context* ContextOf(void* handle) {
  if (handle == nullptr) return nullptr;
  const bool bad = access == Access::kWrite ? IsBadWritePtr(handle, sizeof(Context)) != 0
                                            : IsBadReadPtr(handle, sizeof(Context)) != 0;
  return bad ? nullptr : static_cast<Context*>(handle);
}

// An on/off parameter of a page's value list: present and non-zero.
inline bool Flag(const FormatValueList* values, uint32_t id) {
  uint32_t v = 0;
  return values != nullptr && ValueList_GetInteger(values, id, &v) && v != 0;
}

// Single-page formats: marks pages 1 .. page_count - 1 as not written.
inline void MarkPagesNotWritten(uint32_t page_count, int32_t* statuses) {
  if (statuses == nullptr) return;
  for (uint32_t i = 1; i < page_count; ++i) statuses[i] = status::kPageNotWritten;
}

// Ends prepare write for one page: its status slot receives page_status and
// the call returns result. The two differ only where a format reports a
// refusal with one code to the caller and another per page.
[[nodiscard]] inline int32_t PageOutcome(int32_t* statuses, uint32_t page, int32_t result,
                                         int32_t page_status) {
  if (statuses != nullptr) statuses[page] = page_status;
  return result;
}
[[nodiscard]] inline int32_t PageOutcome(int32_t* statuses, uint32_t page, int32_t result) {
  return PageOutcome(statuses, page, result, result);
}

// Appends requests in order and remembers whether one could not be
// appended; status() is then 0x826503E8. After a failure nothing more is
// appended, so the host never sees a later request without an earlier one.
// The list must exist: a caller without one decides itself whether that is
// a bad argument or nothing to ask for.
class RequestWriter {
 public:
  explicit RequestWriter(FormatRequestList* list) : list_(list) {}
  void Add(uint32_t op, uint32_t integer) {
    if (status_ == 0 && RequestList_Append(list_, op, integer) == 0) status_ = status::kOutOfMemory;
  }
  void AddReal(uint32_t op, double real) {
    if (status_ == 0 && RequestList_AppendReal(list_, op, real) == 0)
      status_ = status::kOutOfMemory;
  }
  [[nodiscard]] int32_t status() const { return status_; }

 private:
  FormatRequestList* list_;
  int32_t status_ = 0;
};

// Sets entries of a page's value list and remembers whether one could not
// be stored; status() is then 0x826503E8. A null list takes nothing and
// fails nothing (page info called without a list).
class ValueWriter {
 public:
  explicit ValueWriter(FormatValueList* list) : list_(list) {}
  void Integer(uint32_t id, uint32_t v) { Note(list_ == nullptr || ValueList_SetInteger(list_, id, v) != 0); }
  void Real(uint32_t id, double v) { Note(list_ == nullptr || ValueList_SetReal(list_, id, v) != 0); }
  // length -1: up to the terminating zero.
  void Text(uint32_t id, const char* text, int length) {
    Note(list_ == nullptr || ValueList_SetText(list_, id, text, length) != 0);
  }
  void TextW(uint32_t id, const char16_t* text, int length) {
    Note(list_ == nullptr || ValueList_SetTextW(list_, id, text, length) != 0);
  }
  [[nodiscard]] int32_t status() const { return failed_ ? status::kOutOfMemory : 0; }

 private:
  void Note(bool stored) { failed_ = failed_ || !stored; }
  FormatValueList* list_;
  bool failed_ = false;
};

}  // namespace fbrules

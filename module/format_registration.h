// What each format's folder supplies to the registry: the fields of its
// FormatInfo and the slots of its FormatFunctions. The registry only
// dispatches by index and writes these into the host's records.
#pragma once
#include <cstdint>

#include "format_records.h"

enum class FlagsRule : uint8_t {
  kKeep,      // leave the host's flags
  kOr800000,  // ICO, JBIG: set bit 0x800000
  kSetF00030  // DCX: replace with 0xF00030
};

struct FormatRegistration {
  uint32_t id;
  const char16_t* long_name;
  const char16_t* filter;
  const char16_t* short_name;
  const char16_t* mime_type;
  // Fields marked "not set" are left as the host initialised them.
  bool sets_best_type;
  uint32_t best_type;
  bool sets_tables;  // colour-class and conversion tables (may be empty)
  const FormatTypePair* class_table;
  uint32_t class_count;
  const FormatTypePair* conversion_table;
  uint32_t conversion_count;
  FlagsRule flags;
  ParamDescriptorFn parameters;
  // Entry points; absent operations are null.
  ProbeFn probe;
  CreateFn create;
  FreeFn free;
  OpenFn open;
  PageInfoFn page_info;
  ReadPageFn read_page;
  ReadAllPagesFn read_all_pages;
  PrepareWriteFn prepare_write;
  WritePagesFn write_pages;
  InsertPagesFn insert_pages;
  DeletePagesFn delete_pages;
  MovePagesFn move_pages;
};

// One per format, defined in formats/<name>/ (index order of the registry).
extern const FormatRegistration kPngRegistration;
extern const FormatRegistration kGifRegistration;
extern const FormatRegistration kIcoRegistration;
extern const FormatRegistration kPbmRegistration;
extern const FormatRegistration kPgmRegistration;
extern const FormatRegistration kPpmRegistration;
extern const FormatRegistration kJbigRegistration;
extern const FormatRegistration kJbig2Registration;
extern const FormatRegistration kJpeg2000Registration;
extern const FormatRegistration kJpegRegistration;
extern const FormatRegistration kWbmpRegistration;
extern const FormatRegistration kJngRegistration;
extern const FormatRegistration kPcxRegistration;
extern const FormatRegistration kDcxRegistration;
extern const FormatRegistration kTgaRegistration;

template <size_t N>
constexpr uint32_t CountOf(const FormatTypePair (&)[N]) {
  return static_cast<uint32_t>(N);
}

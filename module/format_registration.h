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

// Builds a registration one named field at a time, so that neighbouring
// fields of one type (the four names, the two type tables) cannot trade
// places unseen; entry points go in groups, where each slot has a type of
// its own. Every step is constexpr: a registration built this way is still
// a constant, initialised before any code runs.
//
//   extern const FormatRegistration kTgaRegistration =
//       RegistrationBuilder(FourCC("TGA "))
//           .LongName(u"TGA - Truevision Targa").Filter(u"*.tga").ShortName(u"Truevision Targa")
//           .MimeType(u"image/x-tga").BestType(21)
//           .ClassTable(kClasses).ConversionTable(kConversions)
//           .Parameters(tga::Parameters)
//           .Reader(tga::Probe, tga::Create, tga::Free, tga::Open, tga::PageInfo)
//           .ReadPage(tga::ReadPage)
//           .Writer(tga::PrepareWrite, tga::WritePages)
//           .Build();
class RegistrationBuilder {
 public:
  constexpr explicit RegistrationBuilder(uint32_t id) : r_{} { r_.id = id; }

  constexpr RegistrationBuilder& LongName(const char16_t* s) { r_.long_name = s; return *this; }
  constexpr RegistrationBuilder& Filter(const char16_t* s) { r_.filter = s; return *this; }
  constexpr RegistrationBuilder& ShortName(const char16_t* s) { r_.short_name = s; return *this; }
  constexpr RegistrationBuilder& MimeType(const char16_t* s) { r_.mime_type = s; return *this; }
  constexpr RegistrationBuilder& BestType(uint32_t type) {
    r_.sets_best_type = true;
    r_.best_type = type;
    return *this;
  }
  template <size_t N>
  constexpr RegistrationBuilder& ClassTable(const FormatTypePair (&table)[N]) {
    r_.sets_tables = true;
    r_.class_table = table;
    r_.class_count = static_cast<uint32_t>(N);
    return *this;
  }
  template <size_t N>
  constexpr RegistrationBuilder& ConversionTable(const FormatTypePair (&table)[N]) {
    r_.sets_tables = true;
    r_.conversion_table = table;
    r_.conversion_count = static_cast<uint32_t>(N);
    return *this;
  }
  // Both tables written, and both empty (count 0, null).
  constexpr RegistrationBuilder& EmptyTables() { r_.sets_tables = true; return *this; }
  constexpr RegistrationBuilder& Flags(FlagsRule rule) { r_.flags = rule; return *this; }
  constexpr RegistrationBuilder& Parameters(ParamDescriptorFn f) { r_.parameters = f; return *this; }
  constexpr RegistrationBuilder& Reader(ProbeFn probe, CreateFn create, FreeFn free, OpenFn open,
                                        PageInfoFn page_info) {
    r_.probe = probe;
    r_.create = create;
    r_.free = free;
    r_.open = open;
    r_.page_info = page_info;
    return *this;
  }
  constexpr RegistrationBuilder& ReadPage(ReadPageFn f) { r_.read_page = f; return *this; }
  constexpr RegistrationBuilder& ReadAllPages(ReadAllPagesFn f) { r_.read_all_pages = f; return *this; }
  constexpr RegistrationBuilder& Writer(PrepareWriteFn prepare, WritePagesFn write) {
    r_.prepare_write = prepare;
    r_.write_pages = write;
    return *this;
  }
  constexpr RegistrationBuilder& Editor(InsertPagesFn insert, DeletePagesFn remove, MovePagesFn move) {
    r_.insert_pages = insert;
    r_.delete_pages = remove;
    r_.move_pages = move;
    return *this;
  }
  constexpr FormatRegistration Build() const { return r_; }

 private:
  FormatRegistration r_;
};

// A stand-in format module whose formats misbehave in the ways a host must
// guard against. Streams are recognised by their first four bytes:
//   "NULH"  create succeeds without a handle
//   "ZERO"  open succeeds with no pages
//   "MANY"  open reports 100000 pages of 4000 x 4000 true colour, read all pages
//   "FINE"  one 3 x 2 gray page; page info sets no key or transparent colour
// and a format "TIE " that answers 3 for everything.
#include <cstring>

#include "host/dsio.h"
#include "module/format_records.h"
#include "module/status_codes.h"

namespace {

uint32_t Tag(DSIO* s) {
  char b[4] = {};
  s->Seek(kSeekBegin, 0);
  if (IoStatus(s->Read(b, 4)) < 0) return 0;
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

struct Handle {
  uint32_t tag;
};
Handle g_handle;  // one stream at a time is enough for the tests

int32_t ProbeTag(DSIO* s, uint32_t tag) { return Tag(s) == tag ? 1 : 4; }
int32_t ProbeNull(DSIO* s) { return ProbeTag(s, FourCC("NULH")); }
int32_t ProbeZero(DSIO* s) { return ProbeTag(s, FourCC("ZERO")); }
int32_t ProbeMany(DSIO* s) { return ProbeTag(s, FourCC("MANY")); }
int32_t ProbeFine(DSIO* s) { return ProbeTag(s, FourCC("FINE")); }
int32_t ProbeTie(DSIO*) { return 3; }

int32_t CreateNull(uint32_t, void** h) {
  *h = nullptr;
  return 0;
}
int32_t Create(uint32_t, void** h) {
  *h = &g_handle;
  return 0;
}
int32_t Free(void*) { return 0; }
int32_t Open(void* h, DSIO* s, uint32_t* pages) {
  const uint32_t tag = Tag(s);
  static_cast<Handle*>(h)->tag = tag;
  *pages = tag == FourCC("ZERO") ? 0 : tag == FourCC("MANY") ? 100000 : 1;
  return 0;
}
int32_t PageInfo(void* h, uint32_t, DSIO*, FormatPageInfo* info) {
  const bool many = static_cast<Handle*>(h)->tag == FourCC("MANY");
  info->colour_class = many ? kClassTrueColour : kClassGray;
  info->header.biWidth = many ? 4000 : 3;
  info->header.biHeight = many ? 4000 : 2;
  info->header.biBitCount = many ? 24 : 8;
  info->header.biClrUsed = many ? 0 : 256;
  return 0;
}
int32_t ReadPage(void*, uint32_t, DSIO*, FormatPageInfo*, FormatRequestList*, DCallback*) {
  return 0;
}
int32_t ReadAll(void*, uint32_t, DSIO*, FormatPageInfo**, void*, DCallback*) { return 0; }

const char16_t* const kNames[] = {u"NULH", u"ZERO", u"MANY", u"FINE", u"TIE"};
const char16_t* const kFilters[] = {u"*.nul", u"*.zer", u"*.man", u"*.fin", u"*.tie"};
const uint32_t kIds[] = {FourCC("NULH"), FourCC("ZERO"), FourCC("MANY"), FourCC("FINE"),
                         FourCC("TIE ")};
const ProbeFn kProbes[] = {ProbeNull, ProbeZero, ProbeMany, ProbeFine, ProbeTie};

int32_t Describe(uint32_t index, FormatInfo* info, FormatFunctions* f, void*) {
  if (index >= 5) return status::kBadFormatIndex;
  if (info != nullptr) {
    info->id = kIds[index];
    info->long_name = info->short_name = info->mime_type = kNames[index];
    info->filter = kFilters[index];
  }
  if (f != nullptr) {
    f->probe = kProbes[index];
    f->create = index == 0 ? CreateNull : Create;
    f->free = Free;
    f->open = Open;
    f->page_info = PageInfo;
    if (index == 2) {
      f->read_all_pages = ReadAll;
    } else {
      f->read_page = ReadPage;
    }
  }
  return 0;
}

int32_t Hook(void*, void*) { return 0; }
const uint8_t kZero[16] = {};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t fmt_GetDllInfo(FormatDllInfo* info) {
  if (info == nullptr || info->size < sizeof(FormatDllInfo)) return status::kBadArgument;
  info->version = kInterfaceVersion;
  info->format_count = 5;
  info->zero_block = kZero;
  info->hook1 = info->hook2 = Hook;
  info->describe = Describe;
  return 0;
}

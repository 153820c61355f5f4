// The format registry: a constant table of the fifteen formats in index
// order, and the description function that writes a format's records.
#include "format_registration.h"
#include "status_codes.h"

namespace {

// Answers the host's question about one format: DescribeFormat checks the request, picks the entry
// by index, and the two writers copy its fields into the host's records. The position is the index
// the host passes, PNG at 0 and TGA at 14, so moving an entry renumbers formats. Only addresses
// are stored, which makes the table a constant that needs no code to run first.
const FormatRegistration* const kRegistry[kFormatCount] = {
    &kPngRegistration,  &kGifRegistration,      &kIcoRegistration,  &kPbmRegistration,
    &kPgmRegistration,  &kPpmRegistration,      &kJbigRegistration, &kJbig2Registration,
    &kJpeg2000Registration, &kJpegRegistration, &kWbmpRegistration, &kJngRegistration,
    &kPcxRegistration,  &kDcxRegistration,      &kTgaRegistration,
};

// The size field is left alone, as it belongs to the host.
void WriteInfo(const FormatRegistration& r, FormatInfo* info) {
  info->id = r.id;
  switch (r.flags) {
    case FlagsRule::kKeep:
      break;
    case FlagsRule::kOr800000:
      // Adds to the host's bits, whereas the DCX case below discards them.
      info->flags |= 0x800000u;
      break;
    case FlagsRule::kSetF00030:
      info->flags = 0xF00030u;
      break;
  }
  info->long_name = r.long_name;
  info->filter = r.filter;
  info->short_name = r.short_name;
  info->mime_type = r.mime_type;
  // Skipping the block keeps the host's values; it must not be replaced by writing zeros.
  if (r.sets_tables) {
    info->class_count = r.class_count;
    info->class_table = r.class_table;
    info->conversion_count = r.conversion_count;
    info->conversion_table = r.conversion_table;
  }
  if (r.sets_best_type) info->best_type = r.best_type;
  info->parameters = r.parameters;
}

// Null slots are copied too, so an absent operation overwrites whatever the host had there.
void WriteFunctions(const FormatRegistration& r, FormatFunctions* f) {
  f->probe = r.probe;
  f->create = r.create;
  f->free = r.free;
  f->open = r.open;
  f->page_info = r.page_info;
  f->read_page = r.read_page;
  f->read_all_pages = r.read_all_pages;
  f->prepare_write = r.prepare_write;
  f->write_pages = r.write_pages;
  f->insert_pages = r.insert_pages;
  f->delete_pages = r.delete_pages;
  f->move_pages = r.move_pages;
}

}  // namespace

int32_t DescribeFormat(uint32_t index, FormatInfo* info, FormatFunctions* functions, void*) {
  // The index is unsigned, so a negative number passed by a caller arrives as a huge one and is
  // refused here as well.
  if (index >= kFormatCount) return status::kBadFormatIndex;
  // Both sizes are checked before anything is written, so a short FormatInfo
  // leaves the FormatFunctions untouched too.
  if (info != nullptr && info->size < sizeof(FormatInfo)) return status::kRecordTooSmall;
  if (functions != nullptr && functions->size < sizeof(FormatFunctions))
    return status::kRecordTooSmall;
  const FormatRegistration& r = *kRegistry[index];
  // Either record may be null to ask for the other alone; with both null the call merely tests the
  // index.
  if (info != nullptr) WriteInfo(r, info);
  if (functions != nullptr) WriteFunctions(r, functions);
  return status::kOk;
}

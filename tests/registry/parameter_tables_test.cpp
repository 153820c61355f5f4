// The parameter-descriptor functions of the formats, called the way a host
// calls them: through the registration's `parameters` field, with the writing
// selector (0) and a reading selector, the tables then walked from the
// host's FormatParameterList.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/codec.h"
#include "module/format_registration.h"

namespace {

// Takes the id from its highest byte down, so 0x49545950 gives "ITYP". Trailing spaces are kept,
// which is why three-letter ids appear as "BPP " in the expected lists below.
std::string IdText(uint32_t id) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((id >> shift) & 0xFF);
  return s;
}

// A null pointer gives the same empty string as an empty name, so the name checks in
// CheckDescriptors catch both with one test. A code unit of 0x80 or above becomes '?', which keeps
// the length and still shows up in a comparison.
std::string Narrow(const char16_t* w) {
  std::string s;
  if (w == nullptr) return s;
  for (; *w != 0; ++w) s += *w < 0x80 ? static_cast<char>(*w) : '?';
  return s;
}

// What one call of a descriptor function returned. The entries are not copied: the pointer leads
// into the table the format handed over, so pointers from two calls can be compared to see whether
// they name the same table.
struct Table {
  int32_t status = 0;
  uint32_t count = 0;
  const FormatParameter* entries = nullptr;
};

// Calls the descriptor function once and copies the result out of the host's list. The list starts
// zeroed, so the flags cannot read 0x5A unless the function stored them.
Table Describe(const FormatRegistration& format, int selector) {
  FormatParameterList list{};
  list.count = 0xDEADu;  // an empty table must overwrite it
  Table t;
  t.status = format.parameters(&list, 0x5A, selector);
  t.count = list.count;
  t.entries = list.table;
  // With an empty table the flags are not compared. A function that never touched the list would
  // leave the count at 0xDEAD, come in here and fail on the flags, which are still 0.
  if (list.count != 0) {
    EXPECT_EQ(list.flags, 0x5Au) << "flags not passed on";
  }
  return t;
}

// Returns the first descriptor with this id, or null. With a count of 0 the table pointer is not
// read, so the null sub-table of an entry without sub-parameters may be passed.
const FormatParameter* FindIn(const FormatParameter* table, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; i < count; ++i) {
    if (table[i].id == id) return &table[i];
  }
  return nullptr;
}

// Joins the ids in table order, so comparing the string checks content, count and order at once. A
// count of 0 gives "" without reading the table.
std::string IdsOf(const FormatParameter* table, uint32_t count) {
  std::string s;
  for (uint32_t i = 0; i < count; ++i) s += (i != 0 ? "," : "") + IdText(table[i].id);
  return s;
}

// The kind and value list of a descriptor in a compact form: "text", "real",
// "int" or "int:1,3" for an integer with allowed values, "a..b" for a range,
// the values of an enumeration, each entry of an enumeration with
// sub-parameters followed by the ids of its sub-table in braces.
std::string ValuesOf(const FormatParameter& p) {
  std::string s;
  switch (p.type) {
    case kParamRange: {
      // A range has a single FormatRange behind its values pointer, so the count plays no part
      // here. The limits -5 and 7 would print as "-5..7".
      const auto* r = static_cast<const FormatRange*>(p.values);
      return r == nullptr ? "?" : std::to_string(r->minimum) + ".." + std::to_string(r->maximum);
    }
    case kParamText:
      return "text";
    case kParamReal:
      return "real";
    case kParamInteger:
      // The first allowed value is preceded by a colon and later ones by a comma: 8 and 12 give
      // "int:8,12". Without a list the loop does not run and plain "int" is left.
      s = "int";
      for (uint32_t i = 0; i < p.value_count; ++i)
        s += (i != 0 ? "," : ":") + std::to_string(static_cast<const uint32_t*>(p.values)[i]);
      return s;
    case kParamEnum:
      for (uint32_t i = 0; i < p.value_count; ++i)
        s += (i != 0 ? "," : "") +
             std::to_string(static_cast<const FormatEnumEntry*>(p.values)[i].value);
      return s;
    case kParamEnumSub:
      // The braces are written even when an entry has no sub-table, so "16{}" says that the entry
      // was seen and has no sub-parameters. Only the ids one level down are listed; deeper tables
      // are reached through Resolve.
      for (uint32_t i = 0; i < p.value_count; ++i) {
        const FormatEnumSubEntry& e = static_cast<const FormatEnumSubEntry*>(p.values)[i];
        s += (i != 0 ? "," : "") + std::to_string(e.value) + "{" + IdsOf(e.subs, e.sub_count) +
             "}";
      }
      return s;
    // An unknown type becomes visible text, so a comparison fails with the type number in its
    // message.
    default:
      return "type " + std::to_string(p.type);
  }
}

// The default as a number, "" when there is none.
std::string DefaultOf(const FormatParameter& p) {
  if (p.default_value == nullptr) return "";
  // What the default pointer leads to depends on the type: a bare integer for a range, a whole
  // list entry for the two enumeration kinds, from which the value field is taken.
  switch (p.type) {
    case kParamRange:
      return std::to_string(*static_cast<const int32_t*>(p.default_value));
    case kParamEnum:
      return std::to_string(static_cast<const FormatEnumEntry*>(p.default_value)->value);
    case kParamEnumSub:
      return std::to_string(static_cast<const FormatEnumSubEntry*>(p.default_value)->value);
    // The other types are expected to have no default. If one has, "?" differs from the expected
    // "" and the row fails.
    default:
      return "?";
  }
}

// Follows "ITYP=13/ATYP=5/AJQV": a descriptor, then into the sub-table of
// one of its enumeration entries, and so on.
const FormatParameter* Resolve(const Table& t, const std::string& path) {
  // The current table and its length move down one level per step. For "ITYP=13/ATYP=5/AJQV" they
  // go from the format's own table to the sub-table of entry 13, then to that of entry 5, where
  // AJQV is looked up.
  const FormatParameter* table = t.entries;
  uint32_t count = t.count;
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    // Without a further slash the length is npos and the step is the rest of the path. In the
    // example above the slashes are at 7 and 14, giving "ITYP=13", "ATYP=5" and "AJQV".
    const std::string step = path.substr(pos, slash == std::string::npos ? path.npos : slash - pos);
    std::string id = step.substr(0, step.find('='));
    // Pads short ids with spaces to the four characters FourCC is given, so a path may say "BPP"
    // or "BPP ".
    id.resize(4, ' ');
    const FormatParameter* p =
        FindIn(table, count, FourCC({id[0], id[1], id[2], id[3], 0}));
    // Ends the walk on an unknown id, with null, or on the last step, with its descriptor. A value
    // written after the last id would be ignored.
    if (p == nullptr || slash == std::string::npos) return p;
    // Reached only when another step follows, so this step must carry "=number"; without one
    // std::stoul throws.
    const uint32_t value = static_cast<uint32_t>(std::stoul(step.substr(step.find('=') + 1)));
    // The cast below is right for this type alone: entries of a plain enumeration have another
    // layout and no sub-table.
    if (p->type != kParamEnumSub) return nullptr;
    const auto* entries = static_cast<const FormatEnumSubEntry*>(p->values);
    const FormatEnumSubEntry* entry = nullptr;
    for (uint32_t i = 0; i < p->value_count; ++i) {
      if (entries[i].value == value) entry = &entries[i];
    }
    if (entry == nullptr) return nullptr;
    // An entry without sub-parameters gives a count of 0 here, so the next lookup finds nothing
    // and the path resolves to null.
    table = entry->subs;
    count = entry->sub_count;
    pos = slash + 1;
  }
}

// Layout rules of every descriptor, whatever the format: what a host walking
// the tables relies on. Recurses into sub-tables.
void CheckDescriptors(const FormatParameter* table, uint32_t count, bool defaults_expected,
                      const std::string& where) {
  // One set per call, so an id must be unique within its table but may return in another: DITH
  // hangs under several PNG image types.
  std::set<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) {
    // Descriptors are packed: their pointers are copied out before
    // gtest takes them by reference.
    const FormatParameter& p = table[i];
    const void* const values = p.values;
    const void* const default_value = p.default_value;
    const uint32_t value_count = p.value_count;
    // Grows with the recursion into a path such as "JNG writing/ITYP=13/ATYP=5/AJQV", so a failure
    // deep in a sub-table names the whole way to it.
    const std::string at = where + "/" + IdText(p.id);
    EXPECT_TRUE(ids.insert(p.id).second) << at << ": id twice in one table";
    EXPECT_FALSE(Narrow(p.name).empty()) << at << ": no display name";
    switch (p.type) {
      case kParamText:
      case kParamReal:
        EXPECT_EQ(value_count, 0u) << at;
        EXPECT_EQ(values, nullptr) << at;
        EXPECT_EQ(default_value, nullptr) << at;
        break;
      case kParamInteger:
        // The count and the pointer must agree: either a list with values in it, or neither.
        EXPECT_EQ(value_count == 0, values == nullptr) << at;
        EXPECT_EQ(default_value, nullptr) << at;
        break;
      case kParamRange: {
        // The range is read through this pointer below, so a null must stop here. The assertion
        // leaves this call alone, skipping the rest of this table, while the caller goes on with
        // its own.
        ASSERT_NE(values, nullptr) << at;
        EXPECT_EQ(value_count, 1u) << at;
        const auto* r = static_cast<const FormatRange*>(values);
        EXPECT_LE(r->minimum, r->maximum) << at;
        if (default_value != nullptr) {
          const int32_t d = *static_cast<const int32_t*>(default_value);
          EXPECT_TRUE(d >= r->minimum && d <= r->maximum) << at << ": default outside range";
        }
        // Checks both directions: a writing table must give a default and a reading table must
        // not.
        EXPECT_EQ(default_value != nullptr, defaults_expected) << at;
        break;
      }
      case kParamEnum:
      case kParamEnumSub: {
        ASSERT_NE(values, nullptr) << at;
        ASSERT_GT(value_count, 0u) << at;
        // The two entry kinds differ in type, so the step from one entry to the next is taken from
        // the matching one.
        const size_t size = p.type == kParamEnum ? sizeof(FormatEnumEntry)
                                                 : sizeof(FormatEnumSubEntry);
        const auto* first = static_cast<const unsigned char*>(values);
        if (default_value != nullptr) {
          // The default is one of the entries, not a copy of one.
          const auto* d = static_cast<const unsigned char*>(default_value);
          // Compares addresses, not values. The pointer must lie inside the list and a whole
          // number of entries from its start, so one into the middle of an entry fails as well.
          EXPECT_TRUE(d >= first && d < first + size * value_count &&
                      (d - first) % static_cast<ptrdiff_t>(size) == 0)
              << at << ": default is not an entry of the list";
        }
        EXPECT_EQ(default_value != nullptr, defaults_expected) << at;
        std::set<uint32_t> seen;
        for (uint32_t k = 0; k < value_count; ++k) {
          uint32_t value;
          const char16_t* name;
          // Both kinds have a value and a name, but the array must be indexed through its real
          // type or every entry after the first would be read from the wrong place.
          if (p.type == kParamEnum) {
            const FormatEnumEntry& e = static_cast<const FormatEnumEntry*>(values)[k];
            value = e.value;
            name = e.name;
          } else {
            const FormatEnumSubEntry& e = static_cast<const FormatEnumSubEntry*>(values)[k];
            value = e.value;
            name = e.name;
            EXPECT_EQ(e.sub_count == 0, e.subs == nullptr) << at << "=" << value;
            // Goes down for entries without a sub-table too; their count of 0 makes the call
            // return at once. The expectation about defaults holds unchanged at every depth.
            CheckDescriptors(e.subs, e.sub_count, defaults_expected,
                             at + "=" + std::to_string(value));
          }
          EXPECT_TRUE(seen.insert(value).second) << at << ": value " << value << " twice";
          EXPECT_FALSE(Narrow(name).empty()) << at << "=" << value << ": no name";
        }
        break;
      }
      // Not fatal, so the remaining descriptors of the table are still checked.
      default:
        ADD_FAILURE() << at << ": unknown value type " << p.type;
    }
  }
}

// One row per format with the ids expected for each selector. An empty string means that there is
// no table for that selector, and '*' stands for the run of text ids in kTexts.
struct FormatTables {
  const char* name;
  const FormatRegistration& format;
  const char* writing;  // ids in table order
  const char* reading;
  bool writing_has_defaults;  // ICO hands out one table without defaults for both
};

const char* const kTexts = "TX00,TX01,TX02,TX03,TX04,TX05,TX06,TX07,TX08,TX09,TX0A,TX0B";

const std::vector<FormatTables>& AllTables() {
  static const std::vector<FormatTables> tables = {
      {"PNG", kPngRegistration, "ITYP,INRL,CLEV,FILT,DPIX,DPIY,*",
       "ITYP,COMP,DPIX,DPIY,BPP ,CHAN,BPC ,INRL,GAMM,*", true},
      {"GIF", kGifRegistration, "ITYP,DITH,GRAY,LOOP,TX09", "ITYP,BPP ,COMP,INRL,LOOP,TX09", true},
      {"PCX", kPcxRegistration, "ITYP,DPIX,DPIY", "COMP,BPP ,DPIX,DPIY,VER ,Xorg,Yorg", true},
      {"DCX", kDcxRegistration, "ITYP,DPIX,DPIY", "COMP,BPP ,DPIX,DPIY,VER ,Xorg,Yorg", true},
      {"JNG", kJngRegistration, "ITYP,JQLT,DPIX,DPIY,*", "ITYP,BPC ,INRL,DPIX,DPIY,ALFA,ATYP,GAMM,*",
       true},
      {"JPEG", kJpegRegistration, "ITYP,JQLT", "ITYP,CHAN,BPC ,JPDT,DPIX,DPIY", true},
      {"JP2K", kJpeg2000Registration, "ITYP,JQLT,J2ST", "ITYP,J2ST", true},
      {"JBIG", kJbigRegistration, "", "ITYP,COMP,BPP ,LAYE,STRP,TX09", true},
      {"JBG2", kJbig2Registration, "DITH,DPIX,DPIY,COMP,ENC ,ACC ", "DPIX,DPIY,COMP,STRP,TX09",
       true},
      {"PBM", kPbmRegistration, "COMP,DITH,TX09", "COMP,TX09", true},
      {"PGM", kPgmRegistration, "COMP,TX09", "COMP,MAXV,TX09", true},
      {"PPM", kPpmRegistration, "COMP,TX09", "COMP,MAXV,TX09", true},
      {"WBMP", kWbmpRegistration, "DITH", "", true},
      {"ICO", kIcoRegistration, "ITYP,BPP ,ALFA", "ITYP,BPP ,ALFA", false},
  };
  return tables;
}

// Replaces the first '*', so "DPIY,*" becomes "DPIY,TX00,TX01" and so on up to TX0B. A list
// without a star comes back unchanged.
std::string Expand(const char* ids) {
  std::string s = ids;
  const size_t star = s.find('*');
  if (star != std::string::npos) s.replace(star, 1, kTexts);
  return s;
}

TEST(ParameterTables, EachFormatHandsOverItsTwoTables) {
  for (const FormatTables& f : AllTables()) {
    SCOPED_TRACE(f.name);
    // Describe calls through this pointer, so a null ends the whole test, later formats included.
    ASSERT_NE(f.format.parameters, nullptr);
    const Table writing = Describe(f.format, 0);
    const Table reading = Describe(f.format, 1);
    EXPECT_EQ(writing.status, 0);
    EXPECT_EQ(reading.status, 0);
    EXPECT_EQ(IdsOf(writing.entries, writing.count), Expand(f.writing));
    EXPECT_EQ(IdsOf(reading.entries, reading.count), Expand(f.reading));
    CheckDescriptors(writing.entries, writing.count, f.writing_has_defaults,
                     std::string(f.name) + " writing");
    // No reading table carries defaults, whatever the format: its descriptors tell what a file
    // holds, not what a caller may choose.
    CheckDescriptors(reading.entries, reading.count, false, std::string(f.name) + " reading");
    // Any selector other than 0 means reading.
    for (int selector : {2, -1, 0x7FFFFFFF}) {
      // The entries are compared by address, so these selectors must lead to the very table that 1
      // gives, not to an equal copy.
      const Table other = Describe(f.format, selector);
      EXPECT_EQ(other.count, reading.count) << "selector " << selector;
      EXPECT_EQ(other.entries, reading.entries) << "selector " << selector;
    }
  }
}

TEST(ParameterTables, SharedAndEmptyTables) {
  // DCX pages are PCX images: one descriptor function, one pair of tables.
  EXPECT_EQ(kDcxRegistration.parameters, kPcxRegistration.parameters);
  // An icon is only read, and its one table is handed over for writing too.
  EXPECT_EQ(Describe(kIcoRegistration, 0).entries, Describe(kIcoRegistration, 1).entries);
  // No table for the selector: the list is emptied and 0 returned, also
  // when the host passes no list.
  for (const auto& [format, selector] :
       {std::pair<const FormatRegistration*, int>{&kJbigRegistration, 0},
        {&kWbmpRegistration, 1},
        {&kWbmpRegistration, -5}}) {
    // Describe sets the count to 0xDEAD before the call, so a 0 here was written by the function.
    const Table t = Describe(*format, selector);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(format->parameters(nullptr, 0, selector), 0);
  }
}

// One descriptor to look up and what it must say. The values are in the form ValuesOf prints, in
// table order, so "9,4" and "4,9" are different expectations.
struct Expectation {
  const FormatRegistration& format;
  int selector;
  const char* path;  // "ID" or "ID=value/SUBID..." into sub-tables
  const char* name;  // display name
  const char* values;
  const char* default_value;  // "" for none
};

TEST(ParameterTables, DefaultsRangesAndSubTables) {
  const Expectation kExpectations[] = {
      // PNG: palette types may dither and take a gray ramp, true colour may
      // be written as gray.
      {kPngRegistration, 0, "ITYP", "Image Type",
       "1{DITH},2{DITH,GRAY},3{DITH,GRAY},5{DITH,GRAY},9{DITH,GRAY},10{},12{},13{},15{},"
       "16{GRAY},18{GRAY},21{GRAY},23{GRAY}",
       "16"},
      {kPngRegistration, 0, "ITYP=9/DITH", "Dither", "0,1", "1"},
      {kPngRegistration, 0, "ITYP=21/GRAY", "Convert To Gray", "0,1", "0"},
      {kPngRegistration, 0, "INRL", "Interlaced", "0,1", "0"},
      {kPngRegistration, 0, "CLEV", "Compression Level", "0..10", "0"},
      {kPngRegistration, 0, "FILT", "Filter", "0,1,2,3,4,5", "0"},
      {kPngRegistration, 0, "DPIY", "Vertical DPI", "50..9600", "96"},
      {kPngRegistration, 1, "ITYP", "Image Type", "2,3,5,9,10,12,13,15,16,18,21,23", ""},
      {kPngRegistration, 1, "COMP", "Compression", "8", ""},
      {kPngRegistration, 1, "CHAN", "Channels", "1..4", ""},
      {kPngRegistration, 1, "BPC ", "Bits Per Channel", "int:1,2,4,8,16", ""},
      {kPngRegistration, 1, "INRL", "Interlaced", "0,1", ""},
      {kPngRegistration, 1, "GAMM", "Gamma", "real", ""},
      {kGifRegistration, 0, "ITYP", "Image Type", "2,3,4,5,6,7,8,9", "9"},
      {kGifRegistration, 0, "DITH", "Dither", "0,1", "1"},
      {kGifRegistration, 0, "GRAY", "Convert To Grayscale", "0,1", "0"},
      {kGifRegistration, 1, "BPP ", "Bits Per Pixel", "1..8", ""},
      {kGifRegistration, 1, "COMP", "Compression", "1,5", ""},
      {kGifRegistration, 1, "TX09", "Comment", "text", ""},
      // Palette types let the caller forbid dithering; true colour has no sub-table.
      {kPcxRegistration, 0, "ITYP", "Image Type", "1{DITH},5{DITH},9{DITH},16{}", "16"},
      {kPcxRegistration, 0, "ITYP=5/DITH", "Dither", "0,1", "1"},
      {kPcxRegistration, 0, "DPIY", "Y-DPI", "50..19200", "96"},
      {kPcxRegistration, 1, "VER ", "Version", "0,2,3,4,5", ""},
      {kPcxRegistration, 1, "DPIX", "X-DPI", "int", ""},
      {kPcxRegistration, 1, "Yorg", "Y origin", "int", ""},
      {kPcxRegistration, 1, "BPP ", "Bits Per Pixel", "int:1,2,3,4,8,24", ""},
      {kPcxRegistration, 1, "COMP", "Compression", "1,32773", ""},
      // JNG nests three levels: alpha image types carry the alpha storage,
      // which carries a deflate level or a JPEG quality.
      {kJngRegistration, 0, "ITYP", "Image Type",
       "10{},11{},13{ATYP},14{ATYP},16{},17{},21{ATYP},22{ATYP}", "16"},
      {kJngRegistration, 0, "ITYP=13/ATYP", "Alpha Type",
       "0{CLEV},1{CLEV},2{CLEV},3{CLEV},4{CLEV},5{AJQV}", "3"},
      {kJngRegistration, 0, "ITYP=22/ATYP", "Alpha Type",
       "0{CLEV},1{CLEV},2{CLEV},3{CLEV},4{CLEV},5{AJQV}", "3"},
      {kJngRegistration, 0, "ITYP=21/ATYP=4/CLEV", "ZIP Level", "0..10", "0"},
      {kJngRegistration, 0, "ITYP=14/ATYP=5/AJQV", "Alpha JPEG Quality", "1..100", "75"},
      {kJngRegistration, 0, "JQLT", "JPEG Quality", "1..100", "75"},
      {kJngRegistration, 0, "DPIX", "Horizontal DPI", "50..9600", "96"},
      {kJngRegistration, 0, "TX04", "Creation Time", "text", ""},
      {kJngRegistration, 1, "ITYP", "Image Type", "10,11,13,14,16,17,21,22", ""},
      {kJngRegistration, 1, "ATYP", "Alpha Type", "0,1,2,3,4,5", ""},
      {kJngRegistration, 1, "BPC ", "Bits per Channel", "int:8,12", ""},
      {kJngRegistration, 1, "INRL", "Interlace", "0,1", ""},
      {kJngRegistration, 1, "GAMM", "Gamma", "real", ""},
      {kJpegRegistration, 0, "ITYP", "Image Type", "10,11,16,17", "16"},
      {kJpegRegistration, 0, "JQLT", "JPEG Quality", "1..100", "75"},
      {kJpegRegistration, 1, "ITYP", "Image Type", "10,11,16,17", ""},
      {kJpegRegistration, 1, "CHAN", "Channels", "int:1,3", ""},
      {kJpegRegistration, 1, "BPC ", "Bits per channel", "int:8,12", ""},
      {kJpegRegistration, 1, "JPDT", "Jpeg type", "0,1,2,3,4", ""},
      {kJpegRegistration, 1, "DPIY", "Vertical DPI", "int", ""},
      {kJpeg2000Registration, 0, "ITYP", "Image Type", "10,16", "16"},
      {kJpeg2000Registration, 0, "JQLT", "Compression Level", "1..100", "95"},
      {kJpeg2000Registration, 0, "J2ST", "File format", "0,1", "0"},
      {kJbigRegistration, 1, "ITYP", "Image Type", "1,10", ""},
      {kJbigRegistration, 1, "COMP", "Compression", "9,32010", ""},
      {kJbigRegistration, 1, "BPP ", "Bit Planes", "1..255", ""},
      {kJbigRegistration, 1, "LAYE", "Resolution Layers", "1..255", ""},
      {kJbigRegistration, 1, "TX09", "Comment", "text", ""},
      {kJbig2Registration, 0, "DITH", "Dither", "0,1", "1"},
      {kJbig2Registration, 0, "DPIX", "Horizontal DPI", "50..9600", "96"},
      {kJbig2Registration, 0, "COMP", "Compression", "9,4", "9"},
      {kJbig2Registration, 0, "ENC ", "Encoding Type", "0,2", "0"},
      {kJbig2Registration, 0, "ACC ", "File Organization", "0,1", "0"},
      {kJbig2Registration, 1, "COMP", "Compression", "9,4", ""},
      {kJbig2Registration, 1, "STRP", "Striped", "0,1", ""},
      // The portable anymaps call COMP "Format": plain text or binary.
      {kPbmRegistration, 0, "COMP", "Format", "0,1", "1"},
      {kPbmRegistration, 0, "DITH", "Use Dithering", "0,1", "1"},
      {kPbmRegistration, 1, "COMP", "Format", "0,1", ""},
      {kPgmRegistration, 0, "COMP", "Format", "0,1", "1"},
      {kPgmRegistration, 1, "MAXV", "Max Gray Value", "int", ""},
      {kPpmRegistration, 0, "COMP", "Format", "0,1", "1"},
      {kPpmRegistration, 1, "MAXV", "Max Component Value", "int", ""},
      {kWbmpRegistration, 0, "DITH", "Use Dithering", "0,1", "1"},
      // Both 16-bit icon layouts appear, each under its own type code.
      {kIcoRegistration, 1, "ITYP", "Image Type", "2,5,9,19,20,16,21", ""},
      {kIcoRegistration, 1, "BPP ", "Bits Per Pixel", "int:1,4,8,16,24,32", ""},
      {kIcoRegistration, 1, "ALFA", "Alpha Channel", "0,8", ""},
  };
  for (const Expectation& e : kExpectations) {
    SCOPED_TRACE(IdText(e.format.id) + (e.selector == 0 ? " writing " : " reading ") + e.path);
    // The temporary Table is gone after this line, but the result points into the format's own
    // table and not into the temporary, so it can still be used below.
    const FormatParameter* p = Resolve(Describe(e.format, e.selector), e.path);
    // The descriptor is dereferenced next, so a path that leads nowhere ends the test and the rows
    // after it are not checked.
    ASSERT_NE(p, nullptr) << "not found";
    EXPECT_EQ(Narrow(p->name), e.name);
    EXPECT_EQ(ValuesOf(*p), e.values);
    EXPECT_EQ(DefaultOf(*p), e.default_value);
  }
}

}  // namespace

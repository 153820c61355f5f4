// The module's boundary as a host meets it: loaded with dlopen, the export,
// the description function's checks, every row of the registry, the exported
// symbols and the error texts registered while the module is loaded.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "module/format_records.h"

namespace {

using GetDllInfoFn = int32_t (*)(FormatDllInfo*);

// An unset variable becomes an empty path, because building a std::string from a null pointer is
// undefined. Callers test for the empty string and report it themselves.
std::string ModulePath() {
  const char* path = std::getenv("FORMATBASE_MODULE");
  return path != nullptr ? path : "";
}

// The module loaded for one test, unloaded at its end.
class Module {
 public:
  // Failures are recorded with ADD_FAILURE because the fatal ASSERT macros return from the
  // function and cannot be used in a constructor. The object is then left with get_info_ null, so
  // a test must check ok() before it calls GetDllInfo() or Describe().
  explicit Module(std::string path = ModulePath()) {
    if (path.empty()) {
      ADD_FAILURE() << "FORMATBASE_MODULE is not set";
      return;
    }
    // RTLD_NOW resolves every symbol during the load, so an unresolved one fails here and not at
    // some later call. RTLD_LOCAL keeps the module's symbols from satisfying references in
    // libraries loaded afterwards.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
      return;
    }
    // If the export is missing, handle_ stays set although ok() is false, so the destructor still
    // closes the library.
    get_info_ = reinterpret_cast<GetDllInfoFn>(dlsym(handle_, "fmt_GetDllInfo"));
    if (get_info_ == nullptr) ADD_FAILURE() << "no fmt_GetDllInfo";
  }
  ~Module() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // The object owns one reference to the library. A copy would close the same handle a second
  // time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool ok() const { return get_info_ != nullptr; }
  int32_t GetDllInfo(FormatDllInfo* info) const { return get_info_(info); }
  // Asks the module for a fresh record and takes the description function from it. The size must
  // be set first, since the module refuses a record that looks too small. The returned pointer
  // leads into the module's code, so it must not be called after Unload() or after this object is
  // gone.
  DescribeFormatFn Describe() const {
    FormatDllInfo info{};
    info.size = sizeof info;
    return get_info_(&info) == 0 ? info.describe : nullptr;
  }
  // Lets a test look at the process after the module has gone but before the object does. Clearing
  // the handle makes the destructor do nothing, and clearing get_info_ turns ok() false.
  void Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    get_info_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
  GetDllInfoFn get_info_ = nullptr;
};

// Sets every byte of the record, padding included, to one known value. A field the module leaves
// alone still shows the pattern afterwards, and one it writes stands out. T must be a type that
// may be filled bytewise.
template <typename T>
T Filled(uint8_t byte) {
  T record;
  std::memset(static_cast<void*>(&record), byte, sizeof record);
  return record;
}

// Compares the whole record and not field by field, so a stray write into a reserved field or
// padding is noticed too.
template <typename T>
bool SameBytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ModuleEntry, GetDllInfoChecksTheRecordSize) {
  Module m;
  ASSERT_TRUE(m.ok());
  // A null record gets the same status as one that is too small.
  EXPECT_EQ(static_cast<uint32_t>(m.GetDllInfo(nullptr)), 0x82650001u);

  FormatDllInfo small = Filled<FormatDllInfo>(0xCD);
  // One byte below the accepted 72. The copy taken next proves that a refused record is not
  // touched at all, not even partly filled.
  small.size = 71;
  const FormatDllInfo before = small;
  EXPECT_EQ(static_cast<uint32_t>(m.GetDllInfo(&small)), 0x82650001u);
  EXPECT_TRUE(SameBytes(small, before));

  FormatDllInfo info = Filled<FormatDllInfo>(0xCD);
  // Exactly the smallest accepted size. The module must leave the size field as the host set it.
  info.size = 72;
  ASSERT_EQ(m.GetDllInfo(&info), 0);
  EXPECT_EQ(info.size, 72u);
  EXPECT_EQ(info.version, 0x30001u);
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_EQ(info.format_count, 15u);
  EXPECT_EQ(info.reserved1, 0u);
  for (uint8_t b : info.untouched) EXPECT_EQ(b, 0xCD);  // the host's bytes 28..47
  ASSERT_NE(info.zero_block, nullptr);
  EXPECT_EQ(std::memcmp(info.zero_block, std::vector<uint8_t>(16, 0).data(), 16), 0);
  ASSERT_NE(info.hook1, nullptr);
  // Both hook fields hold the same function, so the call below exercises the two at once.
  EXPECT_EQ(info.hook1, info.hook2);
  int dummy = 0;
  EXPECT_EQ(info.hook1(&dummy, nullptr), 0);
  EXPECT_NE(info.describe, nullptr);

  // Always the same block.
  FormatDllInfo again{};
  // A size above 72 is accepted as well: the check is a lower bound, not a test for equality.
  again.size = 200;
  ASSERT_EQ(m.GetDllInfo(&again), 0);
  EXPECT_EQ(again.zero_block, info.zero_block);
}

TEST(ModuleEntry, DescribeChecksIndexAndRecordSizes) {
  Module m;
  ASSERT_TRUE(m.ok());
  DescribeFormatFn describe = m.Describe();
  ASSERT_NE(describe, nullptr);

  FormatInfo info = Filled<FormatInfo>(0xAB);
  info.size = sizeof info;
  FormatFunctions functions = Filled<FormatFunctions>(0xAB);
  functions.size = sizeof functions;
  // The valid indexes are 0 to 14, so 15 is the first one refused, even with two good records.
  EXPECT_EQ(static_cast<uint32_t>(describe(15, &info, &functions, nullptr)), 0x82650008u);
  // The largest unsigned value would pass a bound check done on signed numbers, where it is -1.
  // The index is judged even when there is no record to fill.
  EXPECT_EQ(static_cast<uint32_t>(describe(0xFFFFFFFFu, nullptr, nullptr, nullptr)), 0x82650008u);
  // Both records are optional. With neither, the call only tells whether the index exists.
  EXPECT_EQ(describe(14, nullptr, nullptr, nullptr), 0);

  // A short FormatInfo: the error, and neither record written.
  FormatInfo short_info = Filled<FormatInfo>(0xAB);
  short_info.size = 95;
  const FormatInfo info_before = short_info;
  // This record has a valid size, so it could have been filled. That it stays unchanged shows that
  // the sizes are checked before anything is written.
  const FormatFunctions functions_before = functions;
  EXPECT_EQ(static_cast<uint32_t>(describe(0, &short_info, &functions, nullptr)), 0x826502BCu);
  EXPECT_TRUE(SameBytes(short_info, info_before));
  EXPECT_TRUE(SameBytes(functions, functions_before));

  // The same check for the other record, with no FormatInfo present: a short function table is
  // refused on its own account.
  FormatFunctions short_functions = Filled<FormatFunctions>(0xAB);
  short_functions.size = 103;
  const FormatFunctions short_before = short_functions;
  EXPECT_EQ(static_cast<uint32_t>(describe(0, nullptr, &short_functions, nullptr)), 0x826502BCu);
  EXPECT_TRUE(SameBytes(short_functions, short_before));

  // Either record alone.
  EXPECT_EQ(describe(3, &info, nullptr, nullptr), 0);
  EXPECT_EQ(info.id, FourCC("PBM "));
  EXPECT_EQ(describe(3, nullptr, &functions, nullptr), 0);
  EXPECT_EQ(functions.size, sizeof functions);  // the host's field
}

// ---- The registry ---------------------------------------------------------------

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// What one describe() call must give for one index. EveryRowReadsBack walks these rows in order
// and compares each field. The table is written out by hand, so a change to the module's registry
// needs the same change here.
struct Row {
  uint32_t index;
  const char* id;
  std::u16string long_name, filter, short_name, mime;
  int best_type;        // -1: not set
  bool sets_tables;     // false: both tables left as the host put them
  Pairs classes, conversions;
  // How the host's flags come back: kKeep leaves them as they were, kOr800000 adds that single
  // bit, and kDcx replaces them with the fixed value 0xF00030.
  enum Flags { kKeep, kOr800000, kDcx } flags;
  std::set<int> slots;  // offsets of FormatFunctions that may hold entry points
};

// Byte offsets of pointer-sized slots in FormatFunctions. Rows that fill further slots add them
// through With().
const std::set<int> kRead = {8, 16, 24, 32, 40, 48};
// Takes the set by value, so kRead itself is not changed. With(kRead, {64, 72}) gives 8, 16, 24,
// 32, 40, 48, 64 and 72.
std::set<int> With(std::set<int> s, std::initializer_list<int> more) {
  s.insert(more);
  return s;
}

// Shared by the PCX and DCX rows, whose tables must be identical. Each pair is the from and to of
// one table entry, in table order.
const Pairs kPcxClasses = {{1, 5}, {2, 9}, {3, 9}, {4, 9}, {5, 16}, {6, 16}};
const Pairs kPcxConversions = {{2, 5}, {3, 5}, {4, 5}, {6, 9}, {7, 9}, {8, 9}, {10, 9}, {11, 9}, {12, 9}};
const Pairs kJpegClasses = {{1, 16}, {2, 16}, {3, 10}, {4, 10}, {5, 16}, {6, 16}};

// An empty table can mean two things. PBM has sets_tables false, so the host's counts and pointers
// must survive, whereas WBMP has it true with empty lists, so the module must write zero counts
// and null pointers.
const std::vector<Row>& Registry() {
  static const std::vector<Row> rows = {
      {0, "PNG ", u"PNG - Portable Network Graphic", u"*.png", u"Portable Network Graphic",
       u"image/png", 21, true, {{1, 2}, {2, 9}, {3, 10}, {4, 13}, {5, 16}, {6, 21}},
       {{4, 5}, {6, 9}, {7, 9}, {8, 9}, {11, 12}, {14, 15}, {17, 18}, {19, 16}, {20, 16}, {22, 23}, {24, 21}},
       Row::kKeep, With(kRead, {64, 72})},
      {1, "GIF ", u"GIF - Compuserve GIF", u"*.gif", u"Compuserve GIF", u"image/gif", 9, true,
       {{1, 2}}, {{1, 2}}, Row::kKeep, {8, 16, 24, 32, 40, 56, 64, 72}},
      {2, "ICO ", u"ICO - Windows Icon", u"*.ico", u"Windows Icon", u"image/x-icon", -1, false, {}, {},
       Row::kOr800000, kRead},
      {3, "PBM ", u"PBM - Portable Bitmap", u"*.pbm", u"Portable Bitmap", u"image/x-pbm", 1, false, {}, {},
       Row::kKeep, With(kRead, {64, 72})},
      {4, "PGM ", u"PGM - Portable Graymap", u"*.pgm", u"Portable Graymap", u"image/x-pgm", 10, false, {},
       {}, Row::kKeep, With(kRead, {64, 72})},
      {5, "PPM ", u"PPM - Portable Pixelmap", u"*.ppm", u"Portable Pixelmap", u"image/x-ppm", 16, false, {},
       {}, Row::kKeep, With(kRead, {64, 72})},
      {6, "JBIG", u"JBIG - Joint Bi-level Image experts Group", u"*.jbg",
       u"Joint Bi-level Image experts Group", u"image/x-jbig", -1, false, {}, {}, Row::kOr800000, kRead},
      {7, "JBG2", u"JBIG2 - Joint Bi-level Image experts Group v2", u"*.jb2",
       u"Joint Bi-level Image experts Group v2", u"image/x-jbig2", 1, false, {}, {}, Row::kKeep,
       {8, 16, 24, 32, 40, 56, 64, 72}},
      {8, "JP2K", u"JPEG2000 - JPEG 2000", u"*.jp2;*.jpc;*.j2k", u"JPEG 2000", u"image/x-jp2", 16, true,
       kJpegClasses, {{1, 10}, {10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {15, 10}}, Row::kKeep,
       With(kRead, {64, 72})},
      {9, "JPEG", u"JPEG - Joint Photographic Experts Group", u"*.jpg;*.jpeg", u"JPEG", u"image/x-jpeg",
       16, true, kJpegClasses, {{1, 10}, {12, 11}, {13, 10}, {14, 11}, {15, 11}, {18, 17}, {23, 17}},
       Row::kKeep, With(kRead, {64, 72})},
      {10, "WBMP", u"WBMP - Wireless Mono Bitmap", u"*.wbm;*.wbmp", u"Wireless Mono Bitmap",
       u"image/x-wbmp", 1, true, {}, {}, Row::kKeep, With(kRead, {64, 72})},
      {11, "JNG ", u"JNG - JPEG Network Graphic", u"*.jng", u"JPEG Network Graphic", u"image/jng", 21,
       true, {{1, 16}, {2, 16}, {3, 10}, {4, 13}, {5, 16}, {6, 21}},
       {{1, 10}, {2, 16}, {3, 16}, {4, 16}, {5, 16}, {6, 16}, {7, 16}, {8, 16}, {9, 16}, {12, 11}, {15, 14},
        {18, 17}, {23, 22}},
       Row::kKeep, With(kRead, {64, 72})},
      {12, "PCX ", u"PCX - PC Paintbrush File Format", u"*.pcx;*.pcc", u"PC Paintbrush File Format",
       u"image/x-pcx", 16, true, kPcxClasses, kPcxConversions, Row::kKeep, With(kRead, {64, 72})},
      {13, "DCX ", u"DCX - Multipage PCX", u"*.dcx", u"Multipage PCX", u"image/x-dcx", 16, true,
       kPcxClasses, kPcxConversions, Row::kDcx, With(kRead, {64, 72, 80, 88, 96})},
      {14, "TGA ", u"TGA - Truevision Targa", u"*.tga;*.vda;*.icb;*.vst;*.tpic", u"Truevision Targa",
       u"image/x-tga", 21, true, {{1, 9}, {2, 9}, {3, 10}, {4, 21}, {5, 16}, {6, 21}},
       {{2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 9}, {8, 9}, {11, 10}, {12, 10}, {17, 16}, {18, 16}, {20, 19}},
       Row::kKeep, With(kRead, {64, 72})},
  };
  return rows;
}

// Packs four characters with the first in the top byte: "PNG " gives 0x504E4720. The cast to
// unsigned char comes before the widening, so a character above 0x7F cannot spread its sign bit
// over the others. The string must hold at least four characters.
uint32_t IdOf(const char* s) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

// A null pointer becomes a visible marker, so the comparison fails with a readable message instead
// of reading through null.
std::u16string Wide(const char16_t* s) { return s == nullptr ? u"<null>" : std::u16string(s); }

// Reads exactly count entries. With a count of 0 the table is not touched, so a null pointer is
// fine then.
Pairs PairsOf(const FormatTypePair* table, uint32_t count) {
  Pairs out;
  for (uint32_t i = 0; i < count; ++i) out.emplace_back(table[i].from, table[i].to);
  return out;
}

// Cuts each 16-bit unit down to one char so that a failed comparison prints as plain text. This
// loses nothing for the ASCII texts of the registry, but two different units above 0xFF could come
// out equal.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(Registry, EveryRowReadsBack) {
  Module m;
  ASSERT_TRUE(m.ok());
  DescribeFormatFn describe = m.Describe();
  ASSERT_NE(describe, nullptr);
  ASSERT_EQ(Registry().size(), 15u);
  // The bit 0x800000 is clear in this value, so adding it shows: 0x12345678 becomes 0x12B45678.
  constexpr uint32_t kHostFlags = 0x12345678u;
  for (const Row& row : Registry()) {
    SCOPED_TRACE(row.id);
    // The host's record: a recognisable pattern in every field.
    FormatInfo info = Filled<FormatInfo>(0x5A);
    info.size = sizeof info;
    info.flags = kHostFlags;
    // Kept for the fields the module must leave alone; they are compared with this copy after the
    // call.
    const FormatInfo host = info;
    FormatFunctions f = Filled<FormatFunctions>(0x5A);
    f.size = sizeof f;
    ASSERT_EQ(describe(row.index, &info, &f, nullptr), 0);

    EXPECT_EQ(info.id, IdOf(row.id));
    EXPECT_EQ(Narrow(Wide(info.long_name)), Narrow(row.long_name));
    EXPECT_EQ(Narrow(Wide(info.filter)), Narrow(row.filter));
    EXPECT_EQ(Narrow(Wide(info.short_name)), Narrow(row.short_name));
    EXPECT_EQ(Narrow(Wide(info.mime_type)), Narrow(row.mime));
    if (row.best_type >= 0) {
      EXPECT_EQ(info.best_type, static_cast<uint32_t>(row.best_type));
    } else {
      EXPECT_EQ(info.best_type, host.best_type);
    }
    if (row.sets_tables) {
      EXPECT_EQ(PairsOf(info.class_table, info.class_count), row.classes);
      EXPECT_EQ(PairsOf(info.conversion_table, info.conversion_count), row.conversions);
      // A table that is set but empty must have a null pointer as well as a zero count.
      if (row.classes.empty()) {
        EXPECT_EQ(info.class_table, nullptr);
      }
      if (row.conversions.empty()) {
        EXPECT_EQ(info.conversion_table, nullptr);
      }
    } else {
      EXPECT_EQ(info.class_count, host.class_count);
      EXPECT_EQ(info.class_table, host.class_table);
      EXPECT_EQ(info.conversion_count, host.conversion_count);
      EXPECT_EQ(info.conversion_table, host.conversion_table);
    }
    switch (row.flags) {
      case Row::kKeep: EXPECT_EQ(info.flags, kHostFlags); break;
      case Row::kOr800000: EXPECT_EQ(info.flags, kHostFlags | 0x800000u); break;
      case Row::kDcx: EXPECT_EQ(info.flags, 0xF00030u); break;
    }
    EXPECT_EQ(info.size, host.size);
    EXPECT_EQ(info.padding, host.padding);

    EXPECT_NE(info.parameters, nullptr);

    // Exactly the format's slots hold entry points; the others are null.
    EXPECT_EQ(f.size, sizeof f);
    // Offset 0 holds the size, so the slots start at 8. The steps up to 96 visit twelve of them,
    // whatever their function types are.
    for (int offset = 8; offset <= 96; offset += 8) {
      void* slot;
      // Copying the bytes reads any slot as a plain pointer, without naming its field or casting
      // between function types.
      std::memcpy(&slot, reinterpret_cast<const uint8_t*>(&f) + offset, sizeof slot);
      // Every slot started as 0x5A bytes, so a null here shows that the module clears the slots a
      // format does not use and does not merely skip them.
      if (row.slots.count(offset) == 0) {
        EXPECT_EQ(slot, nullptr) << "slot at offset " << offset;
      } else {
        EXPECT_NE(slot, nullptr) << "slot at offset " << offset;
        EXPECT_NE(slot, reinterpret_cast<void*>(0x5A5A5A5A5A5A5A5Aull)) << "slot " << offset << " unwritten";
      }
    }
  }
}

// The flags rule with another host value: ICO and JBIG only add their bit.
TEST(Registry, FlagsRules) {
  Module m;
  ASSERT_TRUE(m.ok());
  DescribeFormatFn describe = m.Describe();
  // Each value tests another slip. With 0x800000 the bit is already set, so toggling it would
  // show. With all bits set, or with 0x00F00031, DCX must drop bits: the latter has to become
  // 0xF00030.
  for (uint32_t host_flags : {0u, 0x800000u, 0xFFFFFFFFu, 0x00F00031u}) {
    for (uint32_t index = 0; index < 15; ++index) {
      FormatInfo info{};
      info.size = sizeof info;
      info.flags = host_flags;
      ASSERT_EQ(describe(index, &info, nullptr, nullptr), 0);
      uint32_t expected = host_flags;
      // Indexes 2 and 6 are ICO and JBIG, and 13 is DCX, as in Registry().
      if (index == 2 || index == 6) expected |= 0x800000u;
      if (index == 13) expected = 0xF00030u;
      EXPECT_EQ(info.flags, expected) << "index " << index << " host flags " << host_flags;
    }
  }
}

// ---- What the library shows the system ------------------------------------------

TEST(ModuleLibrary, ExportsOnlyGetDllInfo) {
  const std::string path = ModulePath();
  ASSERT_FALSE(path.empty());
  // nm lists the dynamic symbols, and --defined-only leaves out those the module merely imports.
  // The quotes keep a path with spaces together as one argument.
  std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "address type name[@version]"
    char address[64], type[8], name[3000];
    // Each width is one less than its buffer, which leaves room for the terminating zero. A line
    // without all three fields is skipped.
    if (std::sscanf(line, "%63s %7s %2999s", address, type, name) == 3) names.push_back(name);
  }
  // pclose gives the command's exit status. Without this check and the next, a failed nm would
  // yield no names and the loop below would pass without testing anything.
  ASSERT_EQ(pclose(pipe), 0) << command;
  ASSERT_FALSE(names.empty());
  for (const std::string& n : names) EXPECT_EQ(n, "fmt_GetDllInfo");
}

TEST(ModuleLibrary, ErrorTextsLiveWhileLoaded) {
  // Paired by position with the texts below.
  const uint32_t codes[] = {0x82652710u, 0x42652711u, 0x82652712u};
  const char* texts[] = {"Error initializing zip codec", "Error decompressing data",
                         "Error compressing data"};
  // Nothing may be registered before the load. This holds only while no other copy of the module
  // is loaded in the process.
  for (uint32_t code : codes) ASSERT_EQ(LookupFacilityErrorText(code), nullptr);
  {
    Module m;
    ASSERT_TRUE(m.ok());
    for (size_t i = 0; i < 3; ++i) {
      const char* text = LookupFacilityErrorText(codes[i]);
      ASSERT_NE(text, nullptr) << std::hex << codes[i];
      EXPECT_STREQ(text, texts[i]);
    }
    // 101 is 0x65, the byte just above the low 16 bits in each of the codes tested here.
    ASSERT_NE(LookupFacilityName(101), nullptr);
    EXPECT_STREQ(LookupFacilityName(101), "FormatBase");
    // Codes of the facility that have no text.
    EXPECT_EQ(LookupFacilityErrorText(0x82650001u), nullptr);
    // Unloading must take the registrations away. The text pointers fetched above must not be used
    // from here on.
    m.Unload();
  }
  for (uint32_t code : codes) EXPECT_EQ(LookupFacilityErrorText(code), nullptr);
  EXPECT_EQ(LookupFacilityName(101), nullptr);
}

// A second copy of the module, loaded from another path, registers the same
// facility; unloading it must leave the first copy's texts in place, and
// hosts describing statuses on other threads meanwhile must never read
// texts that are being replaced or removed.
TEST(ModuleLibrary, ErrorTextsSurviveASecondCopyLoadedAndUnloaded) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("fb_module_copy_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "libformatbase-copy.so";
  // It has to be a separate file: dlopen on a file that is already loaded returns the same library
  // with a higher reference count, and nothing would be registered a second time.
  fs::copy_file(ModulePath(), copy, fs::copy_options::overwrite_existing);

  Module first;
  ASSERT_TRUE(first.ok());
  {
    // Loaded and, at the end of this block, unloaded again while the first copy stays in use.
    Module second(copy.string());
    ASSERT_TRUE(second.ok());
  }
  char text[64];
  // This look-up copies the text into the caller's buffer, so the result stays usable when a
  // module goes away, unlike a pointer to the text. The length argument may be null.
  ASSERT_EQ(CopyFacilityErrorText(0x82652711u, text, sizeof text, nullptr), 0)
      << "unloading the copy removed the first module's texts";
  EXPECT_STREQ(text, "Error decompressing data");

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The threads use stop and wrong by reference, so they must be joined before those go out of
    // scope. Failures are counted in an atomic and checked once at the end, which avoids a flood
    // of messages from a tight loop.
    readers.emplace_back([&] {
      char buffer[64];
      while (!stop.load()) {
        uint32_t length = 0;
        // Status, text and length must all agree; "Error initializing zip codec" has 28
        // characters. The length is reset on each pass, so a value left from an earlier one cannot
        // hide a miss.
        if (CopyFacilityErrorText(0x82652710u, buffer, sizeof buffer, &length) != 0 ||
            std::strcmp(buffer, "Error initializing zip codec") != 0 || length != 28) {
          ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Each pass registers and unregisters once while the readers run. The check must be a
    // non-fatal one: returning from the test here would destroy threads that are still joinable,
    // which ends the process.
    Module again(copy.string());
    EXPECT_TRUE(again.ok());
  }
  // The readers must have stopped before the first copy is unloaded below. Otherwise they would
  // count the text's rightful absence as an error.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "a look-up missed the text while the copy came and went";
  first.Unload();
  // With no copy left the look-up fails and also empties the buffer, which still held the text of
  // the earlier call.
  EXPECT_NE(CopyFacilityErrorText(0x82652710u, text, sizeof text, nullptr), 0);
  EXPECT_STREQ(text, "");
  fs::remove_all(dir);
}

}  // namespace

// Parameter descriptors, value lists and request lists exchanged between the
// host and the module. Binary layouts are fixed (little-endian, 64-bit
// pointers); every size and offset is pinned below.
#pragma once
#include <cstddef>
#include <cstdint>

class DStringW;

// Four ASCII characters read as a big-endian number: FourCC("ITYP") == 0x49545950.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

namespace param {
constexpr uint32_t kITYP = FourCC("ITYP");
constexpr uint32_t kCOMP = FourCC("COMP");
constexpr uint32_t kBPP = FourCC("BPP ");
constexpr uint32_t kBPC = FourCC("BPC ");
constexpr uint32_t kCHAN = FourCC("CHAN");
constexpr uint32_t kVER = FourCC("VER ");
constexpr uint32_t kFMT = FourCC("FMT ");
constexpr uint32_t kXorg = FourCC("Xorg");
constexpr uint32_t kYorg = FourCC("Yorg");
constexpr uint32_t kDPIX = FourCC("DPIX");
constexpr uint32_t kDPIY = FourCC("DPIY");
constexpr uint32_t kDITH = FourCC("DITH");
constexpr uint32_t kGRAY = FourCC("GRAY");
constexpr uint32_t kINRL = FourCC("INRL");
constexpr uint32_t kCLEV = FourCC("CLEV");
constexpr uint32_t kJQLT = FourCC("JQLT");
constexpr uint32_t kAJQV = FourCC("AJQV");
constexpr uint32_t kALFA = FourCC("ALFA");
constexpr uint32_t kATYP = FourCC("ATYP");
constexpr uint32_t kGAMM = FourCC("GAMM");
constexpr uint32_t kFILT = FourCC("FILT");
constexpr uint32_t kJPDT = FourCC("JPDT");
constexpr uint32_t kMAXV = FourCC("MAXV");
constexpr uint32_t kLAYE = FourCC("LAYE");
constexpr uint32_t kSTRP = FourCC("STRP");
constexpr uint32_t kENC = FourCC("ENC ");
constexpr uint32_t kACC = FourCC("ACC ");
constexpr uint32_t kJ2ST = FourCC("J2ST");
// How often an animation plays: 0 forever, n: n more times after the first.
constexpr uint32_t kLOOP = FourCC("LOOP");
// Metadata texts TX00 (Title) to TX0B (URL), and TXFF.
constexpr uint32_t kTX00 = FourCC("TX00");
constexpr uint32_t TX(unsigned n) {  // n = 0..11
  return kTX00 + (n < 10 ? n : (n - 10) + (static_cast<uint32_t>('A') - '0'));
}
constexpr uint32_t kTXFF = FourCC("TXFF");
}  // namespace param

// Colour classes of pages.
enum ColourClass : uint32_t {
  kClassBilevel = 1,
  kClassIndexed = 2,
  kClassGray = 3,
  kClassGrayAlpha = 4,
  kClassTrueColour = 5,
  kClassTrueColourAlpha = 6,
};

// Descriptor value types.
enum ParamType : uint32_t {
  kParamText = 2,
  kParamInteger = 4,
  kParamReal = 5,
  kParamRange = 6,
  kParamEnum = 8,
  kParamEnumSub = 10,
};

struct FormatParameter;

#pragma pack(push, 1)
// Enumeration entry of a type-8 descriptor.
struct FormatEnumEntry {
  uint32_t value;
  const char16_t* name;
};

// A range of a type-6 descriptor.
struct FormatRange {
  int32_t minimum;
  int32_t maximum;
};

// Descriptor of one parameter.
struct FormatParameter {
  uint32_t id;
  uint32_t value_count;  // entries in values (0: no list)
  uint32_t type;         // ParamType
  const void* default_value;  // an entry of values (types 8, 10) or an int32_t (type 6)
  const void* values;         // uint32_t[], FormatRange, FormatEnumEntry[] or FormatEnumSubEntry[]
  const char16_t* name;
};
#pragma pack(pop)

// Enumeration entry of a type-10 descriptor: the sub-descriptors apply when
// this entry is chosen.
struct FormatEnumSubEntry {
  uint32_t value;
  uint32_t sub_count;
  const FormatParameter* subs;
  const char16_t* name;
};

static_assert(sizeof(FormatEnumEntry) == 12, "packed enumeration entry");
static_assert(offsetof(FormatEnumEntry, name) == 4, "");
static_assert(sizeof(FormatParameter) == 36, "packed descriptor");
static_assert(offsetof(FormatParameter, value_count) == 4, "");
static_assert(offsetof(FormatParameter, type) == 8, "");
static_assert(offsetof(FormatParameter, default_value) == 12, "");
static_assert(offsetof(FormatParameter, values) == 20, "");
static_assert(offsetof(FormatParameter, name) == 28, "");
static_assert(sizeof(FormatEnumSubEntry) == 24, "");
static_assert(offsetof(FormatEnumSubEntry, sub_count) == 4, "");
static_assert(offsetof(FormatEnumSubEntry, subs) == 8, "");
static_assert(offsetof(FormatEnumSubEntry, name) == 16, "");

// Value-list entry types.
enum ValueType : uint32_t {
  kValueText = 2,
  kValueInteger = 4,
  kValueReal = 5,
  kValueBlock = 11,
};

struct FormatValue {
  uint32_t id;
  uint32_t type;  // ValueType
  union {
    uint32_t integer;
    double real;
    DStringW* text;
    struct {
      uint64_t size;  // byte size of the block where the host records it, else 0
      void* block;    // released with MKfree
    } memory;
    uint8_t raw[16];
  } value;
};
static_assert(sizeof(FormatValue) == 24, "");
static_assert(offsetof(FormatValue, value) == 8, "");
static_assert(offsetof(FormatValue, value.memory.block) == 16, "a block's pointer: the second 8 value bytes");

// Sorted (ascending unsigned identifier) list of the values of one page.
struct FormatValueList {
  FormatValue* first;
  FormatValue* end_allocated;
  FormatValue* end_used;
  uint64_t count;
  int32_t growth;  // > 0: capacity in multiples of growth; < 0: grow by used / -growth
};
static_assert(offsetof(FormatValueList, end_allocated) == 8, "");
static_assert(offsetof(FormatValueList, end_used) == 16, "");
static_assert(offsetof(FormatValueList, count) == 24, "");
static_assert(offsetof(FormatValueList, growth) == 32, "");
static_assert(sizeof(FormatValueList) == 40, "five header fields");

// A request for the host: operation code and an integer or real parameter.
struct FormatRequest {
  uint32_t op;
  uint32_t padding;
  union {
    uint64_t integer;  // a u32 with the upper half 0
    double real;
  } param;
};
static_assert(sizeof(FormatRequest) == 16, "");
static_assert(offsetof(FormatRequest, param) == 8, "");

enum RequestCode : uint32_t {
  kRequestSwapRedBlue = 2,
  kRequestMirror = 7,
  kRequestFlip = 8,
  kRequestRotate180 = 9,
  kRequestGamma = 12,
  kRequestPalette = 13,  // 0: map to the record's palette, 1: choose a palette
  kRequestReduce = 14,   // parameter: dithering allowed
  // The format stores a transparent palette index: a page with transparent
  // pixels (alpha below half) gets one palette entry of its own for them,
  // named by the record's transparent field after the conversion.
  kRequestTransparentEntry = 15,
};

// The same header over 16-byte requests, kept in the order appended.
struct FormatRequestList {
  FormatRequest* first;
  FormatRequest* end_allocated;
  FormatRequest* end_used;
  uint64_t count;
  int32_t growth;
};
static_assert(offsetof(FormatRequestList, end_allocated) == 8, "");
static_assert(offsetof(FormatRequestList, end_used) == 16, "");
static_assert(offsetof(FormatRequestList, count) == 24, "");
static_assert(offsetof(FormatRequestList, growth) == 32, "");
static_assert(sizeof(FormatRequestList) == 40, "five header fields");

// ---- Value list operations -------------------------------------------------
// Each returns 1 on success, 0 when memory runs out (the list is then unchanged).

FormatValue* ValueList_Find(FormatValueList* list, uint32_t id);
const FormatValue* ValueList_Find(const FormatValueList* list, uint32_t id);
[[nodiscard]] int ValueList_SetInteger(FormatValueList* list, uint32_t id, uint32_t value);
[[nodiscard]] int ValueList_SetReal(FormatValueList* list, uint32_t id, double value);
// text null sets an empty text; length -1 means up to the terminating zero.
[[nodiscard]] int ValueList_SetText(FormatValueList* list, uint32_t id, const char* text, int length);
[[nodiscard]] int ValueList_SetTextW(FormatValueList* list, uint32_t id, const char16_t* text, int length);
// Stores a block allocated with MKallocI; the entry owns it from now on (it is
// released with MKfree when the entry is retyped, replaced or removed). On
// failure (0) the caller keeps the block.
[[nodiscard]] int ValueList_SetBlock(FormatValueList* list, uint32_t id, void* block, uint64_t size);
// Removes an entry, releasing what it owns; 1 when it was present.
int ValueList_Remove(FormatValueList* list, uint32_t id);

// Typed access: an entry of another type counts as absent.
bool ValueList_GetInteger(const FormatValueList* list, uint32_t id, uint32_t* out);
bool ValueList_GetReal(const FormatValueList* list, uint32_t id, double* out);
const DStringW* ValueList_GetText(const FormatValueList* list, uint32_t id);

// Grows the allocation to hold at least needed entries (see the growth rules).
[[nodiscard]] int ValueList_Reserve(FormatValueList* list, uint64_t needed);
[[nodiscard]] int RequestList_Reserve(FormatRequestList* list, uint64_t needed);
// Appends a request; 0 when memory runs out.
[[nodiscard]] int RequestList_Append(FormatRequestList* list, const FormatRequest& request);
[[nodiscard]] int RequestList_Append(FormatRequestList* list, uint32_t op, uint32_t integer);
[[nodiscard]] int RequestList_AppendReal(FormatRequestList* list, uint32_t op, double real);

// List lifetime (host side and tests): Init leaves an empty list with the
// growth setting; Clear releases every entry and the storage.
void ValueList_Init(FormatValueList* list, int32_t growth);
void ValueList_Clear(FormatValueList* list);
// Deep copy (texts and blocks duplicated); 0 when memory runs out.
[[nodiscard]] int ValueList_Copy(FormatValueList* dest, const FormatValueList* src);
void RequestList_Init(FormatRequestList* list, int32_t growth);
void RequestList_Clear(FormatRequestList* list);

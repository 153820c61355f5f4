// The module's status codes. Zero or positive is success; the top byte is
// the severity (0x82 error, 0x42 success with a warning, 0x02 information),
// the next byte the facility (0x65 = 101, this module), the low 16 bits the code.
#pragma once
#include <cstdint>

namespace status {
constexpr int32_t Code(uint32_t v) { return static_cast<int32_t>(v); }

constexpr int32_t kOk = 0;
constexpr uint32_t kFacility = 101;

constexpr int32_t kBadArgument = Code(0x82650001u);      // null or inaccessible argument
constexpr int32_t kNotThisFormat = Code(0x82650002u);    // open after a failed probe
constexpr int32_t kInvalidContent = Code(0x82650003u);   // bad signature, unsupported type or depth
constexpr int32_t kOutOfRange = Code(0x82650004u);       // page index, page count 0, position
constexpr int32_t kDamaged = Code(0x82650005u);          // damaged or truncated, no decodable page
constexpr int32_t kTooLargeForJpeg = Code(0x82650007u);  // a side past the 65500 pixels JPEG holds
constexpr int32_t kBadFormatIndex = Code(0x82650008u);   // format index above 14
constexpr int32_t kTypeNotWritable = Code(0x82650011u);  // image type cannot be written
constexpr int32_t kMissingParameter = Code(0x82650014u); // ITYP, COMP, FMT missing or unusable
constexpr int32_t kCancelled = Code(0x826501F4u);        // Tick returned 0
constexpr int32_t kRecordTooSmall = Code(0x826502BCu);   // registration record too small
constexpr int32_t kOutOfMemory = Code(0x826503E8u);
constexpr int32_t kFileTooLarge = Code(0x826503EAu);     // beyond 4 GiB (32-bit offsets)
constexpr int32_t kZipInitError = Code(0x82652710u);     // "Error initializing zip codec"
constexpr int32_t kZipCompressError = Code(0x82652712u); // "Error compressing data"

constexpr int32_t kWarnCropped = Code(0x42650004u);        // page larger than the format holds: cropped
constexpr int32_t kWarnTruncated = Code(0x42650005u);      // data ended early; decoded rows kept
constexpr int32_t kWarnDamaged = kWarnTruncated;           // a checksum does not match; decoded rows kept
constexpr int32_t kWarnPagesDropped = Code(0x426503EAu);   // pages after 4 GiB not written
constexpr int32_t kWarnSurplusData = Code(0x42652711u);    // data did not fit; decoding stopped
constexpr int32_t kWarnTextCut = Code(0x42650006u);        // a text longer than a value keeps was cut
// The same codes where they carry another of their listed meanings, so a
// call site says what happened rather than borrowing a neighbour's word.
constexpr int32_t kUnusableValue = kMissingParameter;     // a parameter's value cannot be used
constexpr int32_t kRecordMismatch = kBadArgument;         // the page record is not what prepare write set
constexpr int32_t kWarnBlockUnreadable = kWarnTruncated;  // an optional block (colour map, extension) unreadable or unusable
constexpr int32_t kShortWrite = Code(0x820203EAu);        // the stream took fewer bytes than given

constexpr int32_t kPageNotWritten = Code(0x4203FFFEu);     // per page: single-page format
constexpr int32_t kPageReadsFrame = Code(0x0203FFFFu);     // per page: writer reads the frame itself

// Codes of the host libraries that formats test or pass on.
constexpr int32_t kShortRead = Code(0x820203EAu);
constexpr int32_t kCodecOk = Code(0x02050000u);
constexpr int32_t kCodecUnsupported = Code(0x82050003u);
constexpr int32_t kCodecOutOfMemory = Code(0x820503E8u);
constexpr int32_t kJbig2Raised = Code(0xC20303E8u);

constexpr bool Failed(int32_t s) { return s < 0; }
}  // namespace status

// The layout of a version entry: how the engine writes a file's earlier
// bytes into the store beside its copy, and how a reader recognises them.
// Shared by the engine (which writes) and the tools (which read); plain
// byte work, nothing here waits or allocates.
//
// An entry "$VERSION\<store name>;<16 hex digits of the opened time>"
// holds, little-endian:
//   header (32 bytes): u32 magic 'VXVN', u32 format (1), u64 opened time
//     (Win32 file time), u32 size of the copy when the version opened,
//     u32 zero, u32 zero, u32 CRC-32 of bytes 0..27;
//   then records, one after another, each 24 bytes and `length` bytes of
//     data: u32 magic 'VXVR', u32 offset in the copy, u32 length (> 0),
//     u32 CRC-32 of the data, u32 zero, u32 CRC-32 of the record's bytes
//     0..19; the data are the bytes the copy held at offset .. offset +
//     length - 1 when the version opened.
// Within one entry the first record that covers a byte holds its value.
#pragma once

#include <cstdint>

namespace vaultix {

constexpr char kVersionArea[] = "$VERSION\\";
constexpr uint32_t kVersionAreaLength = sizeof kVersionArea - 1;
// ";" and 16 hex digits after the copy's store name.
constexpr uint32_t kVersionSuffixLength = 17;

constexpr uint32_t kVersionMagic = 0x4E565856;        // "VXVN"
constexpr uint32_t kVersionRecordMagic = 0x52565856;  // "VXVR"
constexpr uint32_t kVersionFormat = 1;
constexpr uint32_t kVersionHeaderSize = 32;
constexpr uint32_t kVersionRecordSize = 24;

namespace version_detail {
constexpr uint32_t CrcEntry(uint32_t n) {
  uint32_t c = n;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}
struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (uint32_t n = 0; n < 256; ++n) entries[n] = CrcEntry(n);
  }
};
inline constexpr CrcTable kCrcTable{};
}  // namespace version_detail

// CRC-32 (IEEE, as zlib computes it) of `length` bytes, continuing `crc`
// (0 to start).
inline uint32_t VersionCrc(const void* bytes, uint32_t length, uint32_t crc = 0) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  crc = ~crc;
  for (uint32_t i = 0; i < length; ++i) crc = version_detail::kCrcTable.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

inline void PutVersionDword(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t VersionDwordAt(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Fills the 32-byte header.
inline void EncodeVersionHeader(uint8_t* out, uint64_t opened, uint32_t sizeThen) {
  PutVersionDword(out, kVersionMagic);
  PutVersionDword(out + 4, kVersionFormat);
  PutVersionDword(out + 8, static_cast<uint32_t>(opened));
  PutVersionDword(out + 12, static_cast<uint32_t>(opened >> 32));
  PutVersionDword(out + 16, sizeThen);
  PutVersionDword(out + 20, 0);
  PutVersionDword(out + 24, 0);
  PutVersionDword(out + 28, VersionCrc(out, 28));
}

// Reads a header; false when its magic, format or CRC is wrong.
inline bool DecodeVersionHeader(const uint8_t* in, uint64_t* opened, uint32_t* sizeThen) {
  if (VersionDwordAt(in) != kVersionMagic || VersionDwordAt(in + 4) != kVersionFormat) return false;
  if (VersionDwordAt(in + 28) != VersionCrc(in, 28)) return false;
  *opened = uint64_t{VersionDwordAt(in + 8)} | uint64_t{VersionDwordAt(in + 12)} << 32;
  *sizeThen = VersionDwordAt(in + 16);
  return true;
}

// Fills the 24 bytes of a record in front of its `length` bytes of data.
inline void EncodeVersionRecord(uint8_t* out, uint32_t offset, uint32_t length, const void* data) {
  PutVersionDword(out, kVersionRecordMagic);
  PutVersionDword(out + 4, offset);
  PutVersionDword(out + 8, length);
  PutVersionDword(out + 12, VersionCrc(data, length));
  PutVersionDword(out + 16, 0);
  PutVersionDword(out + 20, VersionCrc(out, 20));
}

// Reads a record's 24 bytes; false when its magic or CRC is wrong or it is
// empty or runs past the 32-bit positions. *dataCrc is checked by the
// reader against the data that follow.
inline bool DecodeVersionRecord(const uint8_t* in, uint32_t* offset, uint32_t* length, uint32_t* dataCrc) {
  if (VersionDwordAt(in) != kVersionRecordMagic || VersionDwordAt(in + 20) != VersionCrc(in, 20)) return false;
  *offset = VersionDwordAt(in + 4);
  *length = VersionDwordAt(in + 8);
  *dataCrc = VersionDwordAt(in + 12);
  return *length != 0 && uint64_t{*offset} + *length <= uint64_t{1} << 32;
}

// Writes the version entry name of the copy `storeName` opened at file
// time `opened` into `out` (`room` bytes). Answers its length, or 0 when
// it does not fit `room` - 1 characters.
inline uint32_t MakeVersionEntryName(const char* storeName, uint64_t opened, char* out, uint32_t room) {
  uint32_t n = 0;
  while (storeName[n] != 0) ++n;
  uint32_t total = kVersionAreaLength + n + kVersionSuffixLength;
  if (total + 1 > room) return 0;
  for (uint32_t i = 0; i < kVersionAreaLength; ++i) out[i] = kVersionArea[i];
  for (uint32_t i = 0; i < n; ++i) out[kVersionAreaLength + i] = storeName[i];
  char* suffix = out + kVersionAreaLength + n;
  suffix[0] = ';';
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < 16; ++i) suffix[1 + i] = kHex[(opened >> (60 - 4 * i)) & 0xF];
  out[total] = 0;
  return total;
}

}  // namespace vaultix

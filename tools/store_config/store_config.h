// The configuration files at a store's root, as the engine reads them:
// "$CFG" (a 20-byte settings header), "$TYPES" (the protected file
// extensions) and "$BACKUP" (the protected and excluded directories).
//
// This library only turns settings and rules into file bytes and back;
// writing the bytes into a store is the caller's business (through the
// store's provider). The two rule files are images of ordered search trees
// that the engine searches in place (engine/volumes/rules.h has the entry
// layout); the images built here are balanced, with the root at offset 0
// and every entry laid out before its subtrees. Names sort by the engine's
// own comparison (CompareNoCase: a to z folded to upper case, then unsigned
// bytes), so an image built here is searched exactly as it was sorted.
//
// Every operation answers a Status; on failure the out-parameters are left
// empty (cleared) and the message says what was wrong and where. A Status
// is not a platform::Failure: its codes name the kind of fault in a rule
// or setting (a duplicate name, a malformed image) for callers that branch
// on it, they are no Win32 codes and their values overlap those, so they
// cannot share Failure's code field. A caller reporting one passes its
// message on under a Win32 code of its own (the command line: a usage
// error; writing a store's files: ERROR_INVALID_PARAMETER).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vaultix::store_config {

enum class StatusCode {
  kOk = 0,
  kInvalidName,     // a rule name that the engine could never match, or too long
  kDuplicateName,   // two rule names that are equal without regard to case
  kInvalidSetting,  // a "$CFG" value outside its range
  kImageTooLarge,   // more rules than 32-bit offsets can address
  kMalformedImage,  // rule image bytes that are not a well-formed tree
  kShortConfig,     // "$CFG" shorter than its 20-byte header
  kWrongVersion,    // "$CFG" version other than kConfigVersion
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;  // empty when ok

  bool ok() const { return code == StatusCode::kOk; }
  static Status Ok() { return {}; }
};

// ---- "$CFG" ----

constexpr uint32_t kConfigVersion = 0x100;
constexpr size_t kConfigHeaderSize = 20;
constexpr uint32_t kConfigInUse = 0x1;  // flags bit 0: update brackets were open

struct ConfigSettings {
  int32_t quotaPercent = 0;  // 0 to 100: share of the store's disk above which the deleted area is purged
  uint32_t workDelayMs = 0;  // 0 = store copies are brought up to date at once
  int32_t keepSeconds = 0;   // at least 0: how long a deleted copy is kept before it may be purged
  uint32_t flags = 0;        // kConfigInUse and bits kept for others; a new store has 0
};

// The 20-byte header, little-endian, version kConfigVersion. Refuses
// (kInvalidSetting) a quota outside 0 to 100 and negative keep seconds.
Status WriteConfig(const ConfigSettings& settings, std::vector<uint8_t>* bytes);

// Reads the header from the first 20 bytes of `bytes` (later bytes are
// ignored, as by the engine). kShortConfig or kWrongVersion when the engine
// would run the volume without configuration. Values are not range-checked:
// what the engine would use is reported as it is.
Status ReadConfig(std::span<const uint8_t> bytes, ConfigSettings* settings);

// ---- rule images ----

constexpr size_t kMaxNameLength = 259;  // a path buffer of 260 bytes with its 0
constexpr uint8_t kExcludedFlag = 0x04;

// One entry of a rule image: its name and its flags byte.
struct RuleEntry {
  std::string name;
  uint8_t flags = 0;
};

// A "$BACKUP" rule: a directory path that ends with one backslash, either
// protected (with everything below it, until a deeper rule says otherwise)
// or excluded.
struct DirectoryRule {
  std::string path;
  bool excluded = false;
};

// The engine's name order: negative, 0 or positive as `a` sorts before,
// equal to (without regard to ASCII case) or after `b`. Like the engine it
// compares up to the first NUL.
int CompareRuleNames(std::string_view a, std::string_view b);

// Checks an extension for "$TYPES": without its dot (DOC, not .DOC), no
// backslash, no "*" or "?", no NUL, at most kMaxNameLength characters. The
// empty extension is valid: it stands for files whose names have none.
Status ValidateExtension(std::string_view extension);

// Reads extensions as people write them ("txt md", ".Doc,PDF"): split on
// commas and white space, a leading dot dropped, upper-cased (the engine
// compares names without regard to case), each checked by
// ValidateExtension; appended to *extensions without duplicates. A text
// that is empty or holds only separators adds the empty extension (files
// whose names have none). The engine matches each extension exactly, so a
// wildcard ("*") is refused: no rule stands for every file.
Status ParseTypeList(std::string_view text, std::vector<std::string>* extensions);

// Normalises a directory path for "$BACKUP": trailing backslashes become
// exactly one (C:\DATA and C:\DATA\\ give C:\DATA\; C: gives C:\). Refuses
// an empty path, NUL, "*" or "?" (the engine never looks such a path up),
// and a result longer than kMaxNameLength. Case is kept.
Status NormaliseDirectory(std::string_view path, std::string* normalised);

// Builds the balanced image of `entries` in any order. Refuses names with a
// NUL or longer than kMaxNameLength (kInvalidName), names equal without
// regard to case (kDuplicateName) and images too large for 32-bit offsets.
// No entries give an empty image (a file of length 0, which the engine
// treats as an absent rule file: the volume protects nothing).
Status BuildRuleImage(const std::vector<RuleEntry>& entries, std::vector<uint8_t>* image);

// "$TYPES" from extensions (ValidateExtension each); flags are 0.
Status BuildTypesImage(const std::vector<std::string>& extensions, std::vector<uint8_t>* image);

// "$BACKUP" from directory rules (NormaliseDirectory each, so two spellings
// of one directory are duplicates); excluded rules carry kExcludedFlag.
Status BuildBackupImage(const std::vector<DirectoryRule>& directories, std::vector<uint8_t>* image);

// Reads every entry of an image, in name order. The image must be a
// well-formed tree, checked at least as strictly as the engine's search:
// every entry (9-byte header and NUL-terminated name) inside the image,
// offsets -1 or within it, no entry reached twice (no loops or shared
// subtrees), no two entries overlapping, names in strictly ascending order
// along the tree (so the engine's search finds each one) and no longer than
// kMaxNameLength. Otherwise kMalformedImage, naming the entry's offset.
// Bytes that belong to no entry are ignored, as the engine never reads them.
// An empty image has no entries.
Status ReadRuleImage(std::span<const uint8_t> image, std::vector<RuleEntry>* entries);

// ReadRuleImage, then every name must be a valid extension (kInvalidName).
Status ReadTypesImage(std::span<const uint8_t> image, std::vector<std::string>* extensions);

// ReadRuleImage, then every name must be a normalised directory path
// (kInvalidName); excluded is flags bit kExcludedFlag, other bits ignored.
Status ReadBackupImage(std::span<const uint8_t> image, std::vector<DirectoryRule>* directories);

}  // namespace vaultix::store_config

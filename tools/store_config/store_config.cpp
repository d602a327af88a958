/*
 * Converts store settings and rule lists to the byte form kept in a store, and back. Settings are
 * a flat 20-byte header; rules become a binary search tree whose nodes refer to each other by byte
 * offset. Both typed builders check or normalise their names and hand plain entries to
 * BuildRuleImage, which sorts them, rejects equal neighbours and lets Emit lay out the tree. Both
 * typed readers run the other way: ReadRuleImage checks the tree and yields sorted entries, which
 * are then tested against the rules for their kind. No state outlives a call, and the image
 * functions fill their output only after the last check has passed.
 */
#include "tools/store_config/store_config.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/volumes/strings.h"

namespace vaultix::store_config {
namespace {

// The offsets are 32-bit, at bytes 0 and 4 of an entry, the flags are byte 8, and the name follows
// from byte 9 with a closing NUL. An entry for DOC thus takes 9 + 3 + 1 = 13 bytes.
constexpr size_t kEntryHeaderSize = 9;  // before, after, flags
// Marks an absent subtree. Offset 0 cannot serve for that because it is the root's own offset.
constexpr int32_t kNoEntry = -1;

Status Fail(StatusCode code, std::string message) { return Status{code, std::move(message)}; }

// A name for messages: printable ASCII as it is, other bytes as \xNN.
std::string Quote(std::string_view name) {
  // The loop variable is unsigned so that bytes from 0x80 up shift to a table index of 0 to 15; a
  // signed char could give a negative one. A newline comes out as \x0A.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + "\"";
}

// Stores the low byte first whatever the host's byte order: 0x100 becomes 00 01 00 00. The caller
// must already have sized the vector to at least at + 4, since nothing is grown here.
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Widening each byte to uint32_t before the shift keeps a top byte of 0x80 or more out of the sign
// bit of an int. Callers check beforehand that four bytes exist at this offset.
uint32_t GetU32(std::span<const uint8_t> in, size_t at) {
  return uint32_t{in[at]} | (uint32_t{in[at + 1]} << 8) | (uint32_t{in[at + 2]} << 16) | (uint32_t{in[at + 3]} << 24);
}

int CompareCStrings(const char* a, const char* b) { return vaultix::CompareNoCase(a, b); }

// Sorting, the duplicate test and the bounds test in ReadRuleImage all go through CompareCStrings.
// They must keep sharing one order, or an image built here could be refused when read back.
bool LessByEngine(const RuleEntry& a, const RuleEntry& b) {
  return CompareCStrings(a.name.c_str(), b.name.c_str()) < 0;
}

Status CheckName(std::string_view name, std::string_view what) {
  // Names are compared as C strings and end at their first NUL inside an image, so a name with an
  // embedded NUL would be cut short in both places.
  if (name.find('\0') != std::string_view::npos)
    return Fail(StatusCode::kInvalidName, std::string(what) + " " + Quote(name) + " contains a NUL byte");
  if (name.size() > kMaxNameLength)
    return Fail(StatusCode::kInvalidName, std::string(what) + " " + Quote(name.substr(0, 40)) + "... is " +
                                              std::to_string(name.size()) + " characters long; at most " +
                                              std::to_string(kMaxNameLength) + " are allowed");
  return Status::Ok();
}

// Lays out entries[lo, hi) (sorted) as a balanced subtree, its root first,
// then the subtree before it, then the one after; answers the root's offset.
int32_t Emit(const std::vector<RuleEntry>& entries, size_t lo, size_t hi, std::vector<uint8_t>& out) {
  if (lo >= hi) return kNoEntry;
  // With an even count the upper middle becomes the root: for two entries mid is 1, so the second
  // is the root and the first its "before" child. Halving the range each time keeps the recursion
  // depth logarithmic in the number of entries.
  size_t mid = lo + (hi - lo) / 2;
  // The position is kept as an index, not a pointer, because the recursive calls below grow the
  // vector and may move its storage.
  size_t at = out.size();
  const RuleEntry& e = entries[mid];
  out.resize(at + kEntryHeaderSize + e.name.size() + 1, 0);
  out[at + 8] = e.flags;
  std::memcpy(out.data() + at + kEntryHeaderSize, e.name.data(), e.name.size());
  // The children's offsets are known only once they are laid out, so the two link fields stay zero
  // until both calls return. For names A, B, C of one letter each entry takes 11 bytes: B lands at
  // 0, A at 11 and C at 22, and B's links become 11 and 22.
  int32_t before = Emit(entries, lo, mid, out);
  int32_t after = Emit(entries, mid + 1, hi, out);
  PutU32(out, at, static_cast<uint32_t>(before));
  PutU32(out, at + 4, static_cast<uint32_t>(after));
  // The cast cannot overflow because BuildRuleImage has limited the total size to the int32_t
  // range before calling.
  return static_cast<int32_t>(at);
}

std::string At(size_t offset) { return "entry at offset " + std::to_string(offset); }

}  // namespace

int CompareRuleNames(std::string_view a, std::string_view b) {
  // A string_view need not end in a NUL, so both names are copied to get terminated strings for
  // the comparison.
  return CompareCStrings(std::string(a).c_str(), std::string(b).c_str());
}

// ---- "$CFG" ----

Status WriteConfig(const ConfigSettings& settings, std::vector<uint8_t>* bytes) {
  bytes->clear();
  // The range checks come before the casts to unsigned below, which would otherwise store a
  // negative value as a huge one.
  if (settings.quotaPercent < 0 || settings.quotaPercent > 100)
    return Fail(StatusCode::kInvalidSetting,
                "quota percent " + std::to_string(settings.quotaPercent) + " is outside 0 to 100");
  if (settings.keepSeconds < 0)
    return Fail(StatusCode::kInvalidSetting, "keep seconds " + std::to_string(settings.keepSeconds) + " is negative");
  std::vector<uint8_t> out(kConfigHeaderSize, 0);
  // Field offsets are version 0, quota 4, work delay 8, keep time 12 and flags 16; ReadConfig must
  // use the same ones.
  PutU32(out, 0, kConfigVersion);
  PutU32(out, 4, static_cast<uint32_t>(settings.quotaPercent));
  PutU32(out, 8, settings.workDelayMs);
  PutU32(out, 12, static_cast<uint32_t>(settings.keepSeconds));
  PutU32(out, 16, settings.flags);
  *bytes = std::move(out);
  return Status::Ok();
}

Status ReadConfig(std::span<const uint8_t> bytes, ConfigSettings* settings) {
  *settings = ConfigSettings{};
  // This must precede the GetU32 calls, which do no bounds checking of their own.
  if (bytes.size() < kConfigHeaderSize)
    return Fail(StatusCode::kShortConfig, "\"$CFG\" holds " + std::to_string(bytes.size()) +
                                              " bytes; its header needs " + std::to_string(kConfigHeaderSize));
  uint32_t version = GetU32(bytes, 0);
  if (version != kConfigVersion) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", version);
    return Fail(StatusCode::kWrongVersion, std::string("\"$CFG\" has version ") + text + "; only 0x100 is understood");
  }
  // Signed fields are taken bit for bit, so stored bytes FF FF FF FF give a quota of -1. Settings
  // read this way may therefore be refused by WriteConfig.
  settings->quotaPercent = static_cast<int32_t>(GetU32(bytes, 4));
  settings->workDelayMs = GetU32(bytes, 8);
  settings->keepSeconds = static_cast<int32_t>(GetU32(bytes, 12));
  settings->flags = GetU32(bytes, 16);
  return Status::Ok();
}

// ---- names ----

Status ValidateExtension(std::string_view extension) {
  Status s = CheckName(extension, "extension");
  if (!s.ok()) return s;
  for (char c : extension) {
    if (c == '.')
      return Fail(StatusCode::kInvalidName, "extension " + Quote(extension) + " must be given without a dot");
    if (c == '\\') return Fail(StatusCode::kInvalidName, "extension " + Quote(extension) + " contains a backslash");
    if (c == '*' || c == '?')
      return Fail(StatusCode::kInvalidName, "extension " + Quote(extension) + " contains a wildcard");
  }
  return Status::Ok();
}

Status ParseTypeList(std::string_view text, std::vector<std::string>* extensions) {
  std::vector<std::string> pieces;
  size_t at = 0;
  // Adjacent separators yield no piece, because end equals at there: "txt, md" gives two pieces,
  // not three. After the last piece, at becomes size + 1, which also ends the loop.
  while (at < text.size()) {
    size_t end = text.find_first_of(", \t\n", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) pieces.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (pieces.empty()) pieces.emplace_back();
  for (std::string& piece : pieces) {
    // Only one dot is dropped, and a lone "." is kept. Both "." and "..DOC" therefore still hold a
    // dot when ValidateExtension sees them and are refused, rather than "." turning into the empty
    // extension.
    if (piece.size() > 1 && piece[0] == '.') piece.erase(0, 1);
    // Folds only ASCII a to z, independent of the locale.
    for (char& c : piece) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // ValidateExtension would refuse a wildcard too; testing first lets the message explain that
    // extensions must be listed singly.
    if (piece.find_first_of("*?") != std::string::npos) {
      return Fail(StatusCode::kInvalidName,
                  "extension " + Quote(piece) +
                      " contains a wildcard: the engine matches each extension exactly and no "
                      "rule stands for every file; list the extensions one by one");
    }
    Status s = ValidateExtension(piece);
    if (!s.ok()) return s;
    // The search covers what the caller already had in the list as well as this text, and compares
    // exactly. Upper-casing comes first so that ".Doc,doc" adds DOC once.
    if (std::find(extensions->begin(), extensions->end(), piece) == extensions->end()) extensions->push_back(piece);
  }
  return Status::Ok();
}

Status NormaliseDirectory(std::string_view path, std::string* normalised) {
  normalised->clear();
  if (path.empty()) return Fail(StatusCode::kInvalidName, "directory path is empty");
  if (path.find('\0') != std::string_view::npos)
    return Fail(StatusCode::kInvalidName, "directory " + Quote(path) + " contains a NUL byte");
  if (path.find_first_of("*?") != std::string_view::npos)
    return Fail(StatusCode::kInvalidName, "directory " + Quote(path) + " contains a wildcard");
  // A path made up only of backslashes has no last other character; it gives an empty stem and so
  // ends up as a single backslash.
  size_t end = path.find_last_not_of('\\');
  std::string result(path.substr(0, end == std::string_view::npos ? 0 : end + 1));
  result += '\\';
  // Length is measured with the added backslash, so a path of 258 characters without one just fits
  // and one of 259 does not.
  if (result.size() > kMaxNameLength)
    return Fail(StatusCode::kInvalidName,
                "directory " + Quote(path.substr(0, 40)) + "... is " + std::to_string(result.size()) +
                    " characters long with its backslash; at most " + std::to_string(kMaxNameLength) + " are allowed");
  *normalised = std::move(result);
  return Status::Ok();
}

// ---- building ----

Status BuildRuleImage(const std::vector<RuleEntry>& entries, std::vector<uint8_t>* image) {
  image->clear();
  uint64_t total = 0;
  for (const RuleEntry& e : entries) {
    Status s = CheckName(e.name, "rule name");
    if (!s.ok()) return s;
    total += kEntryHeaderSize + e.name.size() + 1;
  }
  // The sum is kept in 64 bits, and the limit is what makes the int32_t offsets in Emit valid.
  if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return Fail(StatusCode::kImageTooLarge, std::to_string(entries.size()) + " rules need " + std::to_string(total) +
                                                " bytes; an image can address at most 2147483647");
  std::vector<RuleEntry> sorted = entries;
  // Equal names become neighbours after sorting, so comparing each pair of neighbours finds every
  // duplicate. Stability keeps equal names in the caller's order for the message.
  std::stable_sort(sorted.begin(), sorted.end(), LessByEngine);
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (CompareCStrings(sorted[i - 1].name.c_str(), sorted[i].name.c_str()) == 0)
      return Fail(StatusCode::kDuplicateName, "rule names " + Quote(sorted[i - 1].name) + " and " +
                                                  Quote(sorted[i].name) + " are the same without regard to case");
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  Emit(sorted, 0, sorted.size(), out);
  *image = std::move(out);
  return Status::Ok();
}

Status BuildTypesImage(const std::vector<std::string>& extensions, std::vector<uint8_t>* image) {
  image->clear();
  std::vector<RuleEntry> entries;
  entries.reserve(extensions.size());
  for (const std::string& x : extensions) {
    Status s = ValidateExtension(x);
    if (!s.ok()) return s;
    entries.push_back({x, 0});
  }
  return BuildRuleImage(entries, image);
}

Status BuildBackupImage(const std::vector<DirectoryRule>& directories, std::vector<uint8_t>* image) {
  image->clear();
  std::vector<RuleEntry> entries;
  entries.reserve(directories.size());
  for (const DirectoryRule& d : directories) {
    std::string path;
    Status s = NormaliseDirectory(d.path, &path);
    if (!s.ok()) return s;
    entries.push_back({std::move(path), d.excluded ? kExcludedFlag : uint8_t{0}});
  }
  return BuildRuleImage(entries, image);
}

// ---- reading ----

Status ReadRuleImage(std::span<const uint8_t> image, std::vector<RuleEntry>* entries) {
  entries->clear();
  if (image.empty()) return Status::Ok();
  const size_t size = image.size();

  // A subtree still to be visited, with the open interval its names must lie in. The bounds point
  // into the image's own bytes, which stay put while the vectors here grow.
  struct Pending {
    int32_t offset;
    const char* lower;  // names of this subtree sort after it (nullptr: no bound)
    const char* upper;  // and before it
    size_t parent;      // for messages: the entry that points here
  };
  struct Span {
    size_t start;
    size_t end;
  };
  // An explicit stack replaces recursion, so a degenerate chain of entries in an image cannot
  // exhaust the call stack.
  std::vector<Pending> stack{{0, nullptr, nullptr, SIZE_MAX}};
  std::unordered_set<size_t> seen;
  std::vector<Span> spans;
  std::vector<RuleEntry> found;

  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    std::string from = p.parent == SIZE_MAX ? std::string("the root") : "the " + At(p.parent);
    // The value -1 is filtered out before pushing, so a negative offset here, such as -2, is an
    // error and not an absent child.
    if (p.offset < 0) return Fail(StatusCode::kMalformedImage, from + " points to offset " + std::to_string(p.offset));
    size_t at = static_cast<size_t>(p.offset);
    // The order matters: size - at is unsigned and would wrap if at were beyond the end. The
    // smallest entry is 10 bytes, a header and the NUL of an empty name.
    if (at >= size || size - at < kEntryHeaderSize + 1)
      return Fail(StatusCode::kMalformedImage, from + " points to offset " + std::to_string(at) +
                                                   ", where no entry fits inside the " + std::to_string(size) +
                                                   "-byte image");
    // Accepting each offset once bounds the walk by the image size, so links that form a loop end
    // in an error.
    if (!seen.insert(at).second)
      return Fail(StatusCode::kMalformedImage,
                  from + " points back to the " + At(at) + ", which is already in the tree");
    const char* name = reinterpret_cast<const char*>(image.data() + at + kEntryHeaderSize);
    const void* nul = std::memchr(name, 0, size - at - kEntryHeaderSize);
    if (nul == nullptr)
      return Fail(StatusCode::kMalformedImage, "the name of the " + At(at) + " is not terminated inside the image");
    size_t length = static_cast<size_t>(static_cast<const char*>(nul) - name);
    if (length > kMaxNameLength)
      return Fail(StatusCode::kMalformedImage, "the name of the " + At(at) + " is " + std::to_string(length) +
                                                   " characters long; at most " + std::to_string(kMaxNameLength) +
                                                   " are allowed");
    // Comparing with the parent alone would miss misplaced deeper entries. Under root M, a child C
    // on the "before" side has the interval up to M; if C's "after" child is P, it passes C but
    // fails against M.
    if ((p.lower != nullptr && CompareCStrings(name, p.lower) <= 0) ||
        (p.upper != nullptr && CompareCStrings(name, p.upper) >= 0))
      return Fail(StatusCode::kMalformedImage, "the name " + Quote(name) + " of the " + At(at) +
                                                   " is out of order: a search for it would not reach it");
    spans.push_back({at, at + kEntryHeaderSize + length + 1});
    found.push_back({std::string(name, length), image[at + 8]});

    int32_t before = static_cast<int32_t>(GetU32(image, at));
    int32_t after = static_cast<int32_t>(GetU32(image, at + 4));
    // Each child inherits one bound and takes this name as the other. The "before" child is pushed
    // last and so visited first.
    if (after != kNoEntry) stack.push_back({after, name, p.upper, at});
    if (before != kNoEntry) stack.push_back({before, p.lower, name, at});
  }

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  // With spans ordered by start, any overlap also shows between some pair of neighbours, so one
  // pass is enough. Gaps between spans are accepted.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end)
      return Fail(StatusCode::kMalformedImage, "the " + At(spans[i].start) + " overlaps the " + At(spans[i - 1].start));
  }
  // The walk collects each parent ahead of its children, so the entries need sorting into name
  // order. The strict bounds have already ruled out equal names.
  std::sort(found.begin(), found.end(), LessByEngine);
  *entries = std::move(found);
  return Status::Ok();
}

Status ReadTypesImage(std::span<const uint8_t> image, std::vector<std::string>* extensions) {
  extensions->clear();
  std::vector<RuleEntry> entries;
  Status s = ReadRuleImage(image, &entries);
  if (!s.ok()) return s;
  std::vector<std::string> out;
  // Validation does not change case, so a lower-case extension in the image is returned as stored.
  // Flags are dropped.
  for (RuleEntry& e : entries) {
    s = ValidateExtension(e.name);
    if (!s.ok()) return s;
    out.push_back(std::move(e.name));
  }
  *extensions = std::move(out);
  return Status::Ok();
}

Status ReadBackupImage(std::span<const uint8_t> image, std::vector<DirectoryRule>* directories) {
  directories->clear();
  std::vector<RuleEntry> entries;
  Status s = ReadRuleImage(image, &entries);
  if (!s.ok()) return s;
  std::vector<DirectoryRule> out;
  for (RuleEntry& e : entries) {
    std::string normalised;
    s = NormaliseDirectory(e.name, &normalised);
    if (!s.ok()) return s;
    if (normalised != e.name)
      return Fail(
          StatusCode::kInvalidName,
          "directory " + Quote(e.name) + " does not end with exactly one backslash; the engine never looks it up");
    // Only the one bit is tested: flags 0x05 count as excluded, 0x01 as protected.
    out.push_back({std::move(e.name), (e.flags & kExcludedFlag) != 0});
  }
  *directories = std::move(out);
  return Status::Ok();
}

}  // namespace vaultix::store_config

// A store's setting for versions of in-place edits: its "$VERSIONS"
// entry, one text line, written by `vaultix store versions` and read by
// the daemon at each attach.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace vaultix::daemon {

// The store entry holding the setting.
constexpr char kVersionsEntry[] = "$VERSIONS";
constexpr uint32_t kDefaultQuietSeconds = 600;

struct VersionSetting {
  bool on = false;
  uint32_t quietSeconds = kDefaultQuietSeconds;
  uint32_t keep = 0;           // versions kept per file at most; 0: no bound
  uint64_t maxAgeSeconds = 0;  // oldest version kept; 0: no bound
};

// The entry's text: one line "versions on|off quiet-seconds Q keep N
// max-age-seconds S". A damaged or foreign entry holds no setting.
inline std::string VersionsEntryText(const VersionSetting& s) {
  return std::string("versions ") + (s.on ? "on" : "off") + " quiet-seconds " + std::to_string(s.quietSeconds) +
         " keep " + std::to_string(s.keep) + " max-age-seconds " + std::to_string(s.maxAgeSeconds) + "\n";
}

inline std::optional<VersionSetting> ParseVersionsEntry(const std::string& text) {
  std::istringstream in(text);
  std::string key, onOff, quietKey, keepKey, ageKey;
  int64_t quiet = -1, keep = -1, age = -1;
  if (!(in >> key >> onOff >> quietKey >> quiet >> keepKey >> keep >> ageKey >> age)) return std::nullopt;
  if (key != "versions" || (onOff != "on" && onOff != "off") || quietKey != "quiet-seconds" || keepKey != "keep" ||
      ageKey != "max-age-seconds" || quiet < 0 || quiet > 0xFFFFFFFFll / 1000 || keep < 0 || keep > 0xFFFFFFFFll ||
      age < 0) {
    return std::nullopt;
  }
  VersionSetting s;
  s.on = onOff == "on";
  s.quietSeconds = static_cast<uint32_t>(quiet);
  s.keep = static_cast<uint32_t>(keep);
  s.maxAgeSeconds = static_cast<uint64_t>(age);
  return s;
}

}  // namespace vaultix::daemon

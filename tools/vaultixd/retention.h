// The longest time a store keeps a deleted copy, the user's own bound
// beside the engine's quota purge: the store's "$RETAIN" entry, written
// through the store's provider as "$CFG" is, holds one text line
// "max-deleted-age-seconds N". The daemon checks each attached store that
// has one right after its attach and then periodically, and removes the
// deleted copies whose deletion lies more than N seconds back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "tools/control/protocol.h"

namespace vaultix::daemon {

class Device;

// The store entry holding the setting.
constexpr char kRetainEntry[] = "$RETAIN";

// The entry's text for a bound of `seconds`.
inline std::string RetainEntryText(uint64_t seconds) {
  return "max-deleted-age-seconds " + std::to_string(seconds) + "\n";
}

// The bound the entry's text holds; nothing when it holds none (a damaged
// or foreign entry is no bound: nothing is removed for it).
inline std::optional<uint64_t> ParseRetainEntry(const std::string& text) {
  const std::string key = "max-deleted-age-seconds ";
  if (text.rfind(key, 0) != 0) return std::nullopt;
  const std::string digits =
      text.substr(key.size(), text.find('\n') == std::string::npos ? std::string::npos : text.find('\n') - key.size());
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

// One check of every attached store: each with a "$RETAIN" bound loses
// the deleted copies older than it; what went is told to `log`.
void CheckRetention(Device& d, const std::function<void(const std::string&)>& log);

// retention {store, seconds}: sets the bound of an attached store (its
// "$RETAIN" entry, written through the provider the engine holds it with;
// seconds null removes it) and checks it at once.
control::Json OpRetention(Device& d, const control::Json& request, const std::function<void(const std::string&)>& log);

}  // namespace vaultix::daemon

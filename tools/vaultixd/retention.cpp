#include "tools/vaultixd/retention.h"

#include <chrono>
#include <vector>

#include "tools/vaultixd/device.h"
#include "tools/vaultixd/history_ops.h"

namespace vaultix::daemon {

void CheckRetention(Device& d, const std::function<void(const std::string&)>& log) {
  std::vector<VolumeRecord> volumes;
  if (d.List(&volumes) != 0) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (const VolumeRecord& v : volumes) {
    std::string text;
    if (d.ReadEntry(v, kRetainEntry, &text) != 0) continue;  // no bound set
    std::optional<uint64_t> bound = ParseRetainEntry(text);
    if (!bound) {
      if (log) log(std::string("retention: the ") + kRetainEntry + " entry of " + v.path + " holds no bound; ignored");
      continue;
    }
    uint64_t count = 0, bytes = 0;
    uint32_t r = RemoveDeletedCopies(d, v, [&](const DeletedCopy& c) {
      const int64_t deleted = UnixOf(c.stamp);
      return deleted >= 0 && now > deleted && static_cast<uint64_t>(now - deleted) > *bound;
    }, &count, &bytes);
    if (log && count > 0) {
      log("retention: removed " + std::to_string(count) + " deleted cop" + (count == 1 ? "y" : "ies") + " (" +
          std::to_string(bytes) + " bytes) older than " + std::to_string(*bound) + " seconds from " + v.path);
    }
    if (log && r != 0) log("retention: removing deleted copies of " + std::string(v.path) + " failed with code " + std::to_string(r));
  }
}

}  // namespace vaultix::daemon

/*
 * Enforces the age bound that a store may carry in its own entry, and handles the request that
 * sets or clears it. The sweep walks the attached stores, reads and parses each bound, and hands
 * the removal an age test. The request handler validates its input, writes or deletes the entry
 * through the engine's gateway, then runs the same sweep at once. No bound is cached here: the
 * entry in the store is the only state, read afresh on each sweep.
 */
#include "tools/vaultixd/retention.h"

#include <chrono>
#include <vector>

#include "platform/win32_errors.h"
#include "tools/vaultixd/device.h"
#include "tools/vaultixd/history_ops.h"

namespace vaultix::daemon {

// A failed listing ends the sweep silently, and an empty `log` only silences it. Trouble with one
// store does not keep the later ones from being checked.
void CheckRetention(Device& d, const std::function<void(const std::string&)>& log) {
  std::vector<VolumeRecord> volumes;
  if (d.List(&volumes) != 0) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const VolumeRecord& v : volumes) {
    std::string text;
    if (d.ReadEntry(v, kRetainEntry, &text) != 0) continue;  // no bound set
    std::optional<uint64_t> bound = ParseRetainEntry(text);
    if (!bound) {
      if (log) log(std::string("retention: the ") + kRetainEntry + " entry of " + v.path + " holds no bound; ignored");
      continue;
    }
    uint64_t count = 0, bytes = 0;
    uint32_t r = RemoveDeletedCopies(
        d, v,
        [&](const DeletedCopy& c) {
          // A negative time is kept, and so is a copy stamped now or in the future, because the
          // cast to unsigned would turn a negative age into a huge one. The bound itself is still
          // within limits: with 3600, a copy 3600 seconds old stays and one 3601 seconds old goes.
          const int64_t deleted = UnixOf(c.stamp);
          return deleted >= 0 && now > deleted && static_cast<uint64_t>(now - deleted) > *bound;
        },
        &count, &bytes);
    if (log && count > 0) {
      log("retention: removed " + std::to_string(count) + " deleted cop" + (count == 1 ? "y" : "ies") + " (" +
          std::to_string(bytes) + " bytes) older than " + std::to_string(*bound) + " seconds from " + v.path);
    }
    // Tested apart from the count, so a removal that stops partway can report both what went and
    // the code.
    if (log && r != 0)
      log("retention: removing deleted copies of " + std::string(v.path) + " failed with code " + std::to_string(r));
  }
}

namespace {

// Writes (or with nothing removes) the "$RETAIN" entry of `v`. 0 or the code.
uint32_t WriteRetainEntry(Device& d, const VolumeRecord& v, std::optional<uint64_t> seconds) {
  win32::FlatBuffer name = FlatText(kRetainEntry);
  if (!name) return ERROR_NOT_ENOUGH_MEMORY;
  if (!seconds) {
    // An entry that is already absent counts as removed, so clearing a bound twice succeeds.
    uint32_t r = d.Gateway(v.handle, SLOT_DELETE, {v.providerVolume, name.address()});
    return r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND ? 0 : r;
  }
  const std::string text = RetainEntryText(*seconds);
  win32::FlatBuffer bytes = FlatText(text);
  // Three 32-bit results: the file handle at offset 0, the open's second output at 4, the count
  // written at 8.
  win32::FlatBuffer words(12);
  if (!bytes || !words) return ERROR_NOT_ENOUGH_MEMORY;
  // Read-write, created or replaced, as the command writes it.
  uint32_t r = d.Gateway(v.handle, SLOT_OPEN_FILE,
                         {v.providerVolume, name.address(), 0x42, 0x12, 0, words.address(), words.address() + 4});
  if (r != 0) return r;
  const uint32_t file = DwordAt(words, 0);
  r = d.Gateway(v.handle, SLOT_WRITE, {file, bytes.address(), static_cast<uint32_t>(text.size()), words.address() + 8});
  // A short write is turned into an error. For 3600 the text is 29 bytes, so any other count
  // fails.
  if (r == 0 && DwordAt(words, 8) != text.size()) r = ERROR_HANDLE_DISK_FULL;
  // The file is closed even after a failed write, whose code then wins over the close's.
  uint32_t closed = d.Gateway(v.handle, SLOT_CLOSE_FILE, {file});
  return r != 0 ? r : closed;
}

}  // namespace

control::Json OpRetention(Device& d, const control::Json& request, const std::function<void(const std::string&)>& log) {
  auto store = request.find("store");
  auto seconds = request.find("seconds");
  if (store == request.end() || seconds == request.end() || !(seconds->is_null() || seconds->is_number_unsigned())) {
    return control::Failure(ERROR_INVALID_PARAMETER, "retention needs \"store\" and \"seconds\" (a number or null)");
  }
  platform::Failure refusal;
  std::optional<VolumeRecord> v = d.FindVolume(*store, &refusal);
  if (!v) return control::Failure(refusal.code, refusal.text);
  std::optional<uint64_t> bound;
  if (!seconds->is_null()) bound = seconds->get<uint64_t>();
  if (uint32_t r = WriteRetainEntry(d, *v, bound)) {
    return control::Failure(r, std::string("writing ") + kRetainEntry + " of " + v->path + " failed");
  }
  // This sweeps every attached store, not just the one named; its outcome reaches only the log,
  // not the answer.
  CheckRetention(d, log);
  return control::Success({{"handle", v->handle}, {"path", std::string(v->path)}, {"maxDeletedAgeSeconds", *seconds}});
}

}  // namespace vaultix::daemon

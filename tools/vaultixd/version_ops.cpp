/*
 * Reads, lists, trims and restores the older versions of store copies, which lie as "$VERSION\"
 * entries beside the copies in a volume's store. Listing, checking and restoring run the same
 * path: a walk of the store collects entry names, GatewayEntries reads them through the engine,
 * and ReadVersionIndex turns each into an index with a state. A restore hands those indexes to a
 * VersionStream, which rebuilds the chosen version chunk by chunk into a machine file or a host
 * file. Version lists run oldest first, and both the numbering shown and the numbering accepted
 * count from their end.
 */
#include "tools/vaultixd/version_ops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/background/version_format.h"
#include "engine/control/version_control.h"
#include "engine/volumes/deleted_names.h"
#include "platform/win32_errors.h"
#include "tools/vaultixd/history_ops.h"
#include "tools/vaultixd/restore.h"

namespace vaultix::daemon {
namespace {

using control::Json;

// Function numbers for Device::Gateway; the order of the arguments each one takes can be seen at
// its calls below.
constexpr uint32_t kSlotOpenFile = 2, kSlotCloseFile = 3, kSlotSeek = 4, kSlotRead = 6, kSlotDeleteEntry = 9;
constexpr uint32_t kReadDenyNone = 0x40;
// The same value as Win32's ERROR_INVALID_DATA; kReadFault likewise equals ERROR_READ_FAULT.
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kReadFault = 30;

Json Refuse(uint32_t code, const std::string& detail) { return control::Failure(code, detail); }

// The switch has no default, so the last return catches a value outside the enum and reports it as
// the cautious "incomplete".
const char* StateName(VersionState s) {
  switch (s) {
    case VersionState::kComplete:
      return "complete";
    case VersionState::kTornTail:
      return "complete";  // its torn last record held nothing the copy lacks
    case VersionState::kUnused:
      return "unused";
    case VersionState::kIncomplete:
      return "incomplete";
  }
  return "incomplete";
}

}  // namespace

// A store without the entry gives 0 and the engine is told nothing, while an entry that does not
// parse gives 13. The call carries three dwords: the volume's handle at 0, on or off at 4, the
// quiet seconds at 8. The bounds on number and age are not sent, as ApplyVersionLimits reads them
// from the entry itself.
uint32_t SendVersionSetting(Device& d, const VolumeRecord& v, const std::function<void(const std::string&)>& log) {
  std::string text;
  uint32_t r = d.ReadEntry(v, kVersionsEntry, &text);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return 0;
  if (r != 0) return r;
  std::optional<VersionSetting> s = ParseVersionsEntry(text);
  if (!s) {
    if (log) log(std::string("versions: the ") + kVersionsEntry + " entry of " + v.path + " holds no setting; ignored");
    return kInvalidData;
  }
  win32::FlatBuffer in(VERSION_SETTINGS_INPUT);
  if (!in) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, v.handle);
  PutDword(in, 4, s->on ? 1 : 0);
  PutDword(in, 8, s->quietSeconds);
  r = d.Control(CONTROL_VERSION_SETTINGS, in.address(), VERSION_SETTINGS_INPUT, 0, 0);
  if (r != 0 && log)
    log(std::string("versions: the engine refused the setting of ") + v.path + " with code " + std::to_string(r));
  return r;
}

// Entries stay open from their first read until here, so the engine must still know the volume
// when this object goes. The results of closing are dropped, since a destructor has nobody to give
// them to.
GatewayEntries::~GatewayEntries() {
  for (const auto& [name, file] : open_) d_.Gateway(v_.handle, kSlotCloseFile, {file});
}

// The reader holds a bare pointer to this object, so it must not be called after the object is
// gone.
EntryReader GatewayEntries::Reader() {
  return [this](const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
    return Read(name, offset, length, out);
  };
}

// Reads up to `length` bytes and returns 0 even when the entry ends sooner: asked for 300 bytes
// with 100 left, it gives 100. The caller must therefore look at the size of *out as well as the
// code. After an error *out may hold the chunks read before it.
uint32_t GatewayEntries::Read(const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
  out->clear();
  // The seek takes a 32-bit position, so an offset past that range would be cut to a wrong, lower
  // one. It is answered as a read past the end: no bytes, no error.
  if (offset > 0xFFFFFFFFull) return 0;
  auto it = open_.find(name);
  if (it == open_.end()) {
    win32::FlatBuffer text = FlatText(name);
    win32::FlatBuffer words(8);
    if (!text || !words) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t r =
        d_.Gateway(v_.handle, kSlotOpenFile,
                   {v_.providerVolume, text.address(), kReadDenyNone, 1, 0, words.address(), words.address() + 4});
    if (r != 0) return r;
    // Of the two dwords the open fills in, the first is the file's handle. Only an open that
    // succeeded is remembered, so a failed one is tried again at the next read.
    it = open_.emplace(name, DwordAt(words, 0)).first;
  }
  const uint32_t file = it->second;
  // The open file is shared by successive reads, which may ask for offsets in any order, so the
  // position is set each time and not taken from the last read.
  if (uint32_t r = d_.Gateway(v_.handle, kSlotSeek, {file, static_cast<uint32_t>(offset), 0})) return r;
  win32::FlatBuffer chunk(kEntryChunk), count(4);
  if (!chunk || !count) return ERROR_NOT_ENOUGH_MEMORY;
  while (out->size() < length) {
    uint32_t want = std::min<uint32_t>(kEntryChunk, length - static_cast<uint32_t>(out->size()));
    if (uint32_t r = d_.Gateway(v_.handle, kSlotRead, {file, chunk.address(), want, count.address()})) return r;
    uint32_t n = DwordAt(count, 0);
    // A count above what was asked would make the insert below run past the bytes requested, and
    // past the buffer on a full chunk.
    if (n > want) return ERROR_BAD_LENGTH;
    const auto* bytes = static_cast<const uint8_t*>(chunk.data());
    out->insert(out->end(), bytes, bytes + n);
    // A short count marks the end of the entry. One that ends exactly on a chunk border is noticed
    // by the next read, which returns 0 bytes.
    if (n < want) break;
  }
  return 0;
}

// Gathers the names first and opens entries only once the walk is over. One index that cannot be
// read fails the whole call, with *out holding those before it, so callers must not use the list
// after an error.
uint32_t FileVersions(Device& d, const VolumeRecord& v, const std::string& storeName, std::vector<VersionIndex>* out) {
  out->clear();
  std::vector<std::string> names;
  uint32_t r = d.ForEachEntry(v, "*.*", [&](const EntryInfo& e) {
    std::string name = NameOf(e);
    if (control::UpperAscii(name).rfind("$VERSION\\", 0) == 0) names.push_back(name);
  });
  if (r != 0) return r;
  GatewayEntries entries(d, v);
  for (const std::string& entry : VersionEntriesOf(storeName, names)) {
    VersionIndex index;
    if (uint32_t e = ReadVersionIndex(entries.Reader(), entry, &index)) return e;
    out->push_back(std::move(index));
  }
  return 0;
}

// Reads the index of every version entry in the store. A version that does not rebuild is a
// problem to report and not a failure: the result stays 0. Problems are appended, because OpVerify
// passes one list through all volumes.
uint32_t CheckVersions(Device& d, const VolumeRecord& v, Json* summary, Json* problems) {
  std::vector<std::string> names;
  std::map<std::string, uint64_t> sizes;
  uint32_t r = d.ForEachEntry(v, "*.*", [&](const EntryInfo& e) {
    std::string name = NameOf(e);
    if (control::UpperAscii(name).rfind("$VERSION\\", 0) == 0) {
      names.push_back(name);
      sizes[name] = e.size;
    }
  });
  if (r != 0) return r;
  uint64_t count = 0, incomplete = 0, bytes = 0;
  GatewayEntries entries(d, v);
  for (const std::string& entry : names) {
    VersionIndex index;
    if (uint32_t e = ReadVersionIndex(entries.Reader(), entry, &index)) return e;
    // Bytes are added before the unused ones are passed over, since those take room too. Entries
    // of 100 bytes (complete), 50 (unused) and 70 (incomplete) give 2 versions, 1 incomplete and
    // 220 bytes.
    bytes += sizes[entry];
    if (index.state == VersionState::kUnused) continue;
    ++count;
    if (index.state != VersionState::kIncomplete) continue;
    ++incomplete;
    // The file it is a version of: the copy's store name between the area and ";".
    std::string copy = entry.substr(kVersionAreaLength, entry.size() - kVersionAreaLength - kVersionSuffixLength);
    problems->push_back({{"kind", "version-incomplete"},
                         {"path", control::StoreNameToDos(copy)},
                         {"store", std::string(v.path)},
                         {"entry", entry},
                         {"detail", "the version " + entry + " does not rebuild (" + index.problem + ")"}});
  }
  *summary = {{"versions", count}, {"incomplete", incomplete}, {"bytes", bytes}};
  return 0;
}

// Deletes the oldest versions of each copy until both bounds of the volume's setting hold. It
// works as far as it can: a volume whose setting or entries cannot be read is skipped and the
// others still get their turn. Whether the setting is on plays no part here.
void ApplyVersionLimits(Device& d, const std::function<void(const std::string&)>& log) {
  std::vector<VolumeRecord> volumes;
  if (d.List(&volumes) != 0) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const VolumeRecord& v : volumes) {
    std::string text;
    if (d.ReadEntry(v, kVersionsEntry, &text) != 0) continue;
    std::optional<VersionSetting> s = ParseVersionsEntry(text);
    // A bound of 0 means no bound, so with both at 0 there is nothing to remove and the walk is
    // spared.
    if (!s || (s->keep == 0 && s->maxAgeSeconds == 0)) continue;
    // Every version entry by copy, oldest first (their names sort so).
    std::map<std::string, std::vector<std::string>> byCopy;
    uint32_t r = d.ForEachEntry(v, "*.*", [&](const EntryInfo& e) {
      std::string name = NameOf(e);
      // The length test keeps the subtraction below from wrapping around and drops names with no
      // copy name in them. Upper case in the key brings together entries whose copy name differs
      // only in case.
      if (control::UpperAscii(name).rfind("$VERSION\\", 0) != 0 ||
          name.size() <= kVersionAreaLength + kVersionSuffixLength)
        return;
      byCopy[control::UpperAscii(
                 name.substr(kVersionAreaLength, name.size() - kVersionAreaLength - kVersionSuffixLength))]
          .push_back(name);
    });
    if (r != 0) continue;
    uint64_t removed = 0;
    for (auto& [copy, names] : byCopy) {
      std::sort(names.begin(), names.end());
      for (size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        // The name's last 16 characters are the opening time in hexadecimal, so the age is known
        // without opening the entry.
        const uint64_t opened = std::strtoull(name.substr(name.size() - 16).c_str(), nullptr, 16);
        const int64_t openedUnix = UnixOf(opened);
        // names.size() - k counts this version and all newer ones. With 5 versions and a bound of
        // 3 that is 5, 4, 3: the two oldest go and the third stays.
        bool tooMany = s->keep != 0 && names.size() - k > s->keep;
        // A time before 1970 or in the future never counts as too old; the test against `now` also
        // keeps the difference positive before it is made unsigned.
        bool tooOld = s->maxAgeSeconds != 0 && openedUnix >= 0 && now > openedUnix &&
                      static_cast<uint64_t>(now - openedUnix) > s->maxAgeSeconds;
        if (!tooMany && !tooOld) break;  // the newer ones are newer still
        // Filed under the name the stores give it, shortened where
        // "DELETED\\" + its name would pass 259 characters.
        char deletedName[kDeletedAreaLength + 300];
        // The filed name is needed for the second deletion, so without one the entry is left where
        // it is and work on this copy ends.
        if (MakeDeletedEntryName(name.c_str(), static_cast<uint32_t>(name.size()), 259, deletedName) == 0) break;
        win32::FlatBuffer filed = FlatText(name), gone = FlatText(deletedName);
        if (!filed || !gone) return;
        // Deleting an entry only files it in the deleted area, so a second deletion, of the filed
        // name, is what frees its room. If the first one fails the loop stops, so that no newer
        // version goes before an older one.
        if (d.Gateway(v.handle, kSlotDeleteEntry, {v.providerVolume, filed.address()}) != 0) break;
        d.Gateway(v.handle, kSlotDeleteEntry, {v.providerVolume, gone.address()});
        ++removed;
      }
    }
    if (log && removed > 0)
      log("versions: removed " + std::to_string(removed) + " version(s) beyond the bounds of " + v.path);
  }
}

// Numbers from the newest back and gives unused versions no number: for A, B (unused), C from
// oldest to newest, C is 1 and A is 2. OpVersionRestore counts the same way for "edit", so the two
// must change together.
Json VersionList(const std::vector<VersionIndex>& versions) {
  Json list = Json::array();
  uint32_t number = 0;
  for (size_t k = versions.size(); k-- > 0;) {
    const VersionIndex& x = versions[k];
    if (x.state == VersionState::kUnused) continue;
    Json item = {{"edit", ++number},           {"entry", x.entry},
                 {"opened", x.opened},         {"openedUnix", UnixOf(x.opened)},
                 {"size", x.sizeThen},         {"bytesSaved", x.bytesSaved},
                 {"state", StateName(x.state)}};
    if (x.state == VersionState::kIncomplete) item["problem"] = x.problem;
    list.push_back(std::move(item));
  }
  return list;
}

Json OpVersionRestore(Device& d, const Json& request) {
  auto handle = request.find("handle");
  auto name = request.find("name");
  auto destination = request.find("destination");
  auto edit = request.find("edit");
  auto at = request.find("at");
  bool overwrite = request.value("overwrite", false);
  // The last comparison is true when "edit" and "at" are both missing or both given, so exactly
  // one of them is required.
  if (handle == request.end() || !handle->is_number_unsigned() || name == request.end() || !name->is_string() ||
      destination == request.end() || !destination->is_string() || (edit == request.end()) == (at == request.end())) {
    return Refuse(ERROR_INVALID_PARAMETER,
                  "version-restore needs \"handle\", \"name\", \"destination\" and \"edit\" or \"at\"");
  }
  platform::Failure refusal;
  std::optional<VolumeRecord> v = d.FindVolume(*handle, &refusal);
  if (!v) return Refuse(refusal.code, refusal.text);
  const std::string copy = name->get<std::string>();
  // A deleted copy's versions are those filed with it; a live copy's lie
  // beside it.
  const bool deleted = control::UpperAscii(copy).rfind("DELETED\\", 0) == 0;
  std::vector<VersionIndex> versions;
  if (uint32_t r = deleted ? FiledVersionsOf(d, *v, copy, &versions) : FileVersions(d, *v, copy, &versions))
    return Refuse(r, "reading the versions of " + copy + " failed");
  // The one chosen: numbered as history numbers them (1 = newest, unused
  // ones passed over), or for a time the oldest that opened after it: a
  // version holds the file as it was right before the change that opened
  // it, so that one holds the file as it stood at `at` (changes within an
  // earlier version's quiet period aside). None after it: the live copy is
  // the file as it was then.
  std::optional<size_t> target;
  if (edit != request.end()) {
    if (!edit->is_number_unsigned()) return Refuse(ERROR_INVALID_PARAMETER, "\"edit\" must be a number");
    uint64_t n = edit->get<uint64_t>(), seen = 0;
    // The count rises only for versions in use, and starts at 1 for the newest, so an "edit" of 0
    // or beyond the oldest finds none and is refused below.
    for (size_t k = versions.size(); k-- > 0;) {
      if (versions[k].state != VersionState::kUnused && ++seen == n) target = k;
    }
  } else {
    if (!at->is_number_unsigned()) return Refuse(ERROR_INVALID_PARAMETER, "\"at\" must be a file time");
    uint64_t when = at->get<uint64_t>();
    // The comparison is strict. With versions opened at 100, 200 and 300, a time of 150 picks 200,
    // a time of 200 picks 300, and a time of 300 picks none.
    for (size_t k = 0; k < versions.size() && !target; ++k) {
      if (versions[k].state != VersionState::kUnused && versions[k].opened > when) target = k;
    }
  }
  if (!target) {
    return Refuse(ERROR_FILE_NOT_FOUND,
                  edit != request.end() ? "no such version of " + copy
                                        : "no version of " + copy + " opened after that time: the live copy holds it");
  }
  GatewayEntries entries(d, *v);
  // The stream gets the whole list and not just the target, because the rebuild depends on newer
  // versions too: an incomplete one among them can stop it. Its outcome is checked before any
  // destination is touched, and `entries` is declared first so that it outlives the stream reading
  // through it.
  VersionStream stream(entries.Reader(), copy, versions, *target);
  if (stream.opened() != 0) {
    return Refuse(stream.opened(), "version " + versions[*target].entry + " cannot be rebuilt: " +
                                       (versions[*target].problem.empty() ? "a newer version is incomplete"
                                                                          : versions[*target].problem));
  }
  const std::string where = destination->get<std::string>();
  Json written;
  if (control::IsDosPath(where)) {
    // Rebuilt into a private temporary first: written to the file itself,
    // the restore changes the copy and its versions that the rebuild
    // reads. Streamed both ways, never whole in memory.
    std::unique_ptr<FILE, int (*)(FILE*)> staged(std::tmpfile(), &std::fclose);
    if (!staged) return Refuse(ERROR_NOT_ENOUGH_MEMORY, "no temporary file for the rebuilt version");
    std::vector<uint8_t> chunk(kRestoreChunk);
    for (;;) {
      size_t got = 0;
      if (uint32_t r = stream.Next(chunk.data(), chunk.size(), &got))
        return Refuse(r, "rebuilding " + versions[*target].entry + " failed");
      if (got == 0) break;
      if (std::fwrite(chunk.data(), 1, got, staged.get()) != got)
        return Refuse(ERROR_HANDLE_DISK_FULL, "staging the rebuilt version failed");
    }
    // Buffered bytes may meet a full disk only now; flushing brings that out before the
    // destination is written.
    if (std::fflush(staged.get()) != 0) return Refuse(ERROR_HANDLE_DISK_FULL, "staging the rebuilt version failed");
    // Without this the reads would start at the end of the staged file and the restore would write
    // nothing.
    std::rewind(staged.get());
    HostRestoreResult result =
        WriteMachineFile(where, overwrite, [&](char* buffer, size_t room, size_t* got) -> uint32_t {
          *got = std::fread(buffer, 1, room, staged.get());
          // No bytes means either the end or a failed read, and only ferror tells them apart;
          // taken for the end, a failure would pass a cut file as complete.
          return *got == 0 && std::ferror(staged.get()) ? kReadFault : 0;
        });
    written = result.code == 0 ? control::Success({{"bytes", result.bytes}}) : Refuse(result.code, result.detail);
  } else if (!where.empty() && where[0] == '/') {
    // A host file is written straight from the stream, with no staging. An existing one is refused
    // before any of the version is rebuilt.
    HostDestination host(control::AbsoluteHostPath(where));
    if (!host.ok()) return Refuse(host.failure().code, host.failure().detail);
    if (host.Taken() && !overwrite) return Refuse(ERROR_FILE_EXISTS, where + " exists (overwrite was not asked)");
    HostRestoreResult result =
        host.Write([&](char* buffer, size_t room,
                       size_t* got) { return stream.Next(reinterpret_cast<uint8_t*>(buffer), room, got); },
                   overwrite, RestoredFileMode());
    written = result.code == 0 ? control::Success({{"bytes", result.bytes}}) : Refuse(result.code, result.detail);
  } else {
    return Refuse(ERROR_INVALID_PARAMETER, "the destination must be a DOS path or an absolute host path");
  }
  // A refusal from either kind of destination goes back unchanged; "bytes" is there only after a
  // success.
  if (!written.value("ok", false)) return written;
  return control::Success({{"destination", where},
                           {"bytes", written["bytes"]},
                           {"entry", versions[*target].entry},
                           {"size", versions[*target].sizeThen}});
}

}  // namespace vaultix::daemon

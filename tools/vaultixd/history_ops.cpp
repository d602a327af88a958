/*
 * Answers what versions a file has across the stores and removes deleted copies for good. Both
 * requests walk a store's deleted area, where two kinds of entry lie side by side: deleted copies,
 * and versions of in-place edits filed along with them. For a history the two are kept apart and
 * each version is matched to its copy by path and time; for a removal they go into one list, so
 * that versions are removed like copies. Removals work on a list gathered beforehand, and a purge
 * gathers the lists of all its stores before it removes anything.
 */
#include "tools/vaultixd/history_ops.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/background/version_format.h"
#include "platform/win32_errors.h"
#include "tools/vaultixd/version_ops.h"

namespace vaultix::daemon {
namespace {

using control::Json;

// File time of 1970-01-01 and its ticks per second.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;

// Whole seconds only, so the result can lie up to a second behind a stamp taken at the same
// moment.
uint64_t FileTimeNow() {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return kUnixEpochFileTime + static_cast<uint64_t>(since.count()) * kTicksPerSecond;
}

// Whether the DOS path `path` is `target` or lies below it (case folded).
bool SameOrBelow(const std::string& path, const std::string& target) {
  std::string p = control::UpperAscii(path), t = control::UpperAscii(target);
  if (p == t) return true;
  if (t.empty() || t.back() != '\\') t += '\\';
  return p.rfind(t, 0) == 0;
}

// A missing member and one that is not a string both come back as nothing.
std::optional<std::string> StringArg(const Json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The volumes a request names ("store": handle or path), or all.
uint32_t Volumes(Device& d, const Json& request, std::vector<VolumeRecord>* volumes, platform::Failure* refusal) {
  // A null "store" counts as absent and selects all volumes. On failure `refusal` holds the code
  // and the text for the answer.
  auto store = request.find("store");
  if (store != request.end() && !store->is_null()) {
    std::optional<VolumeRecord> v = d.FindVolume(*store, refusal);
    if (!v) return refusal->code;
    volumes->push_back(*v);
    return 0;
  }
  if (uint32_t r = d.List(volumes)) {
    *refusal = {r, "listing the volumes failed"};
    return r;
  }
  return 0;
}

// Must stay in upper case, because the start of an entry name is folded to upper case before it is
// compared with this.
constexpr char kFiledArea[] = "DELETED\\$VERSION\\";

bool AllHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

}  // namespace

// Takes the name apart from its end. "NAME;00000000000000FF;2" behind the area prefix loses ";2",
// then splits into the copy "NAME" and the opening time 255, while version->name keeps the whole
// entry name. `filed` is not set here; the caller fills it from the entry's stamp.
bool DescribeFiledVersion(const std::string& name, FiledVersion* version) {
  const std::string area = kFiledArea;
  if (name.size() <= area.size() + kVersionSuffixLength || control::UpperAscii(name.substr(0, area.size())) != area)
    return false;
  std::string rest = name.substr(area.size());
  // ";N" behind the suffix: an older entry of the same name moved aside.
  size_t last = rest.rfind(';');
  // The ";N" is cut only when a complete time suffix stands before it. In "NAME;0000000000000010"
  // the last semicolon begins the time suffix itself, so its decimal digits are not taken for an
  // N.
  if (last != std::string::npos && last >= kVersionSuffixLength && rest[last - kVersionSuffixLength] == ';' &&
      last + 1 < rest.size() && rest.find_first_not_of("0123456789", last + 1) == std::string::npos &&
      AllHex(rest.substr(last - 16, 16))) {
    rest.resize(last);
  }
  // A name that is nothing but the suffix is refused too, as it would leave no copy name.
  if (rest.size() <= kVersionSuffixLength || rest[rest.size() - kVersionSuffixLength] != ';') return false;
  const std::string digits = rest.substr(rest.size() - 16);
  if (!AllHex(digits)) return false;
  version->name = name;
  version->copy = rest.substr(0, rest.size() - kVersionSuffixLength);
  version->opened = std::strtoull(digits.c_str(), nullptr, 16);
  return true;
}

// Compares each version with every copy. For copies of one file deleted at second 100 and second
// 200, a version opened at 150 and filed at 203 goes with the second copy; one filed at 290 is 90
// seconds late and goes with none. The result has one element for each of `filed`, in the same
// order.
std::vector<std::optional<size_t>> PlaceFiledVersions(const std::vector<DeletedCopy>& copies,
                                                      const std::vector<FiledVersion>& filed) {
  std::vector<std::optional<size_t>> placed(filed.size());
  for (size_t f = 0; f < filed.size(); ++f) {
    const FiledVersion& v = filed[f];
    const std::string path = control::UpperAscii(control::StoreNameToDos(v.copy));
    std::optional<size_t> best;
    bool shared = false;
    for (size_t c = 0; c < copies.size(); ++c) {
      const DeletedCopy& copy = copies[c];
      // Leaving out copies deleted after the filing also keeps the unsigned subtraction below from
      // wrapping.
      if (copy.stamp > v.filed || control::UpperAscii(copy.path) != path) continue;
      // Only a tie at the latest stamp counts: stamps 100, 100, 200 mark the first two as shared,
      // then 200 takes over and clears the mark.
      if (best && copies[*best].stamp == copy.stamp) {
        shared = true;
      } else if (!best || copies[*best].stamp < copy.stamp) {
        best = c;
        shared = false;
      }
    }
    if (!best || shared) continue;
    const DeletedCopy& copy = copies[*best];
    // Only the latest candidate is tested. When it fails there is no second try with an older
    // copy, which could attach the version to the wrong deletion.
    if (v.filed - copy.stamp > kFilingWindowSeconds * kTicksPerSecond || v.opened > copy.stamp) continue;
    placed[f] = best;
  }
  return placed;
}

namespace {

// The deleted copies and the filed versions of the deleted area of `v`.
uint32_t ListDeletedArea(Device& d, const VolumeRecord& v, std::vector<DeletedCopy>* copies,
                         std::vector<FiledVersion>* filed) {
  // The test for a filed version comes first, since DescribeDeletedName can accept such a name as
  // well; the entry would then be listed as a copy of its own. Both lists are appended to, and
  // after a failed walk they may be partly filled.
  return d.ForEachEntry(v, "DELETED*.*", [&](const EntryInfo& e) {
    const std::string name = NameOf(e);
    FiledVersion version;
    if (DescribeFiledVersion(name, &version)) {
      version.filed = StampOf(e);
      filed->push_back(std::move(version));
      return;
    }
    DeletedCopy c;
    if (!DescribeDeletedName(name, &c)) return;
    c.size = e.size;
    c.stamp = StampOf(e);
    copies->push_back(std::move(c));
  });
}

// The indexes of the filed versions placed with copies[copy], oldest first.
uint32_t IndexesOf(Device& d, const VolumeRecord& v, const std::vector<FiledVersion>& filed,
                   const std::vector<std::optional<size_t>>& placed, size_t copy, std::vector<VersionIndex>* out) {
  out->clear();
  std::vector<const FiledVersion*> mine;
  for (size_t f = 0; f < filed.size(); ++f) {
    // An unplaced version holds no index and so equals no `copy`.
    if (placed[f] == copy) mine.push_back(&filed[f]);
  }
  std::sort(mine.begin(), mine.end(), [](const FiledVersion* a, const FiledVersion* b) {
    // The entry name settles equal opening times, so the order does not depend on the walk.
    return a->opened != b->opened ? a->opened < b->opened : a->name < b->name;
  });
  GatewayEntries entries(d, v);
  for (const FiledVersion* f : mine) {
    VersionIndex index;
    // The first index that cannot be read ends the work; `out` then holds just those read before
    // it.
    if (uint32_t e = ReadVersionIndex(entries.Reader(), f->name, &index)) return e;
    out->push_back(std::move(index));
  }
  return 0;
}

}  // namespace

uint32_t FiledVersionsOf(Device& d, const VolumeRecord& v, const std::string& deletedCopy,
                         std::vector<VersionIndex>* out) {
  out->clear();
  std::vector<DeletedCopy> copies;
  std::vector<FiledVersion> filed;
  if (uint32_t r = ListDeletedArea(d, v, &copies, &filed)) return r;
  const std::vector<std::optional<size_t>> placed = PlaceFiledVersions(copies, filed);
  for (size_t c = 0; c < copies.size(); ++c) {
    // Filed versions are not in `copies`, so the name of one ends in ERROR_FILE_NOT_FOUND, as an
    // unknown name does.
    if (control::UpperAscii(copies[c].name) == control::UpperAscii(deletedCopy))
      return IndexesOf(d, v, filed, placed, c, out);
  }
  return ERROR_FILE_NOT_FOUND;
}

uint32_t ListDeletedCopies(Device& d, const VolumeRecord& v, std::vector<DeletedCopy>* copies) {
  return d.ForEachEntry(v, "DELETED*.*", [&](const EntryInfo& e) {
    DeletedCopy c;
    if (!DescribeDeletedName(NameOf(e), &c)) return;
    // A filed version goes with the file it is a version of.
    FiledVersion version;
    // With the path of its file, a version is picked by the same path filter as the deleted copy,
    // and a purge of that file takes both.
    if (DescribeFiledVersion(c.name, &version)) {
      c.path = control::StoreNameToDos(version.copy);
      c.number = 0;
    }
    c.size = e.size;
    c.stamp = StampOf(e);
    copies->push_back(std::move(c));
  });
}

uint32_t RemoveDeletedCopies(Device& d, const VolumeRecord& v, const std::function<bool(const DeletedCopy&)>& chosen,
                             uint64_t* count, uint64_t* bytes) {
  // Gathered first: the walk is not disturbed by the removals.
  std::vector<DeletedCopy> copies;
  if (uint32_t r = ListDeletedCopies(d, v, &copies)) return r;
  copies.erase(std::remove_if(copies.begin(), copies.end(), [&](const DeletedCopy& c) { return !chosen(c); }),
               copies.end());
  return RemoveListedCopies(d, v, copies, count, bytes);
}

// Adds to *count and *bytes without resetting them, so a caller sets them to 0 once and can sum
// over several stores. With the results 0, 5, 2 and 32 for four copies, one is counted and the
// answer is 5: the 2 (file not found) is passed over and the 32 comes after the first failure.
// Running out of memory for a name ends the loop at once.
uint32_t RemoveListedCopies(Device& d, const VolumeRecord& v, const std::vector<DeletedCopy>& copies, uint64_t* count,
                            uint64_t* bytes, const std::function<void(const DeletedCopy&)>& gone) {
  uint32_t first = 0;
  for (const DeletedCopy& c : copies) {
    win32::FlatBuffer text = FlatText(c.name);
    if (!text) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t r = d.Gateway(v.handle, SLOT_DELETE, {v.providerVolume, text.address()});
    if (r == 0) {
      ++*count;
      *bytes += c.size;
    } else if (r != ERROR_FILE_NOT_FOUND && r != ERROR_PATH_NOT_FOUND && first == 0) {
      first = r;  // one already gone is no failure
    }
    // Called after failures too, so progress reaches the total even when some copies stay.
    if (gone) gone(c);
  }
  return first;
}

Json OpHistory(Device& d, const Json& request) {
  std::optional<std::string> path = StringArg(request, "path");
  if (!path || !control::IsDosPath(*path))
    return control::Failure(ERROR_INVALID_PARAMETER, "history needs a DOS \"path\" (C:\\DIR\\FILE)");
  std::vector<VolumeRecord> volumes;
  platform::Failure refusal;
  if (Volumes(d, request, &volumes, &refusal)) return control::Failure(refusal.code, refusal.text);
  const std::string wanted = control::UpperAscii(*path);
  Json live = Json::array();
  struct Version {
    DeletedCopy copy;
    // Points into `volumes`, which must not change while the versions are in use.
    const VolumeRecord* volume;
    Json edits;  // the versions of in-place edits filed with it
  };
  std::vector<Version> versions;
  for (const VolumeRecord& v : volumes) {
    uint32_t r = d.ForEachEntry(v, "*.*", [&](const EntryInfo& e) {
      std::string name = NameOf(e);
      // Names beginning with '$' are not treated as live copies, and deleted ones are gathered
      // separately below.
      if (name.empty() || name[0] == '$' || IsDeletedName(name)) return;
      if (control::UpperAscii(control::StoreNameToDos(name)) != wanted) return;
      live.push_back({{"handle", v.handle},
                      {"store", std::string(v.path)},
                      {"name", name},
                      {"size", e.size},
                      {"stamp", StampOf(e)},
                      {"stampUnix", UnixOf(StampOf(e))}});
    });
    if (r != 0) return control::Failure(r, std::string("walking ") + v.path + " failed");
    // The versions of in-place edits kept beside each live copy of this store.
    for (Json& copy : live) {
      // `live` collects the copies of all stores walked so far, so those of other handles and
      // those already filled in are passed over.
      if (copy["handle"].get<uint32_t>() != v.handle || copy.contains("edits")) continue;
      std::vector<VersionIndex> edits;
      if (uint32_t e = FileVersions(d, v, copy["name"].get<std::string>(), &edits)) {
        return control::Failure(e, std::string("reading the versions in ") + v.path + " failed");
      }
      copy["edits"] = VersionList(edits);
    }
    std::vector<DeletedCopy> copies;
    std::vector<FiledVersion> filed;
    if (uint32_t e = ListDeletedArea(d, v, &copies, &filed)) {
      return control::Failure(e, std::string("walking the deleted area of ") + v.path + " failed");
    }
    const std::vector<std::optional<size_t>> placed = PlaceFiledVersions(copies, filed);
    for (size_t c = 0; c < copies.size(); ++c) {
      if (control::UpperAscii(copies[c].path) != wanted) continue;
      std::vector<VersionIndex> edits;
      if (uint32_t e = IndexesOf(d, v, filed, placed, c, &edits)) {
        return control::Failure(e, std::string("reading the filed versions in ") + v.path + " failed");
      }
      // Moving the copy out is possible because later rounds look only at their own element, and
      // `placed` refers to copies by index.
      versions.push_back({std::move(copies[c]), &v, VersionList(edits)});
    }
  }
  // Sorted across all stores before numbering, so version 1 is the latest deletion anywhere. A
  // later deletion shifts the numbers, while handle and name still point to the same entry.
  std::sort(versions.begin(), versions.end(),
            [](const Version& a, const Version& b) { return NewerVersion(a.copy, b.copy); });
  Json list = Json::array();
  uint32_t number = 0;
  for (const Version& version : versions) {
    list.push_back({{"version", ++number},
                    {"handle", version.volume->handle},
                    {"store", std::string(version.volume->path)},
                    {"name", version.copy.name},
                    {"size", version.copy.size},
                    {"deleted", version.copy.stamp},
                    {"deletedUnix", UnixOf(version.copy.stamp)},
                    {"edits", version.edits}});
  }
  return control::Success({{"path", *path}, {"live", live}, {"versions", list}});
}

// Runs in two passes: the first lists and filters each store and reports the totals, the second
// removes. A listing that fails in any store therefore ends the request before anything is
// deleted.
Json OpDeletedPurge(Device& d, const Json& request, WorkProgress* progress) {
  std::optional<std::string> path = StringArg(request, "path");
  if (path && !control::IsDosPath(*path))
    return control::Failure(ERROR_INVALID_PARAMETER, "\"path\" must be a DOS path (C:\\DIR\\FILE)");
  const bool all = request.value("all", false);
  auto older = request.find("olderThanSeconds");
  const bool hasAge = older != request.end() && older->is_number_unsigned();
  // Equal means both or neither was given. An age that is negative or not a whole number counts as
  // not given, so alone it is refused here.
  if (all == hasAge) {
    return control::Failure(ERROR_INVALID_PARAMETER,
                            "deleted-purge needs exactly one of \"all\" and \"olderThanSeconds\"");
  }
  // Taken once, so that every store is judged against the same moment.
  const uint64_t now = FileTimeNow();
  const uint64_t age = hasAge ? older->get<uint64_t>() * kTicksPerSecond : 0;
  auto chosen = [&](const DeletedCopy& c) {
    if (path && !SameOrBelow(c.path, *path)) return false;
    // The first comparison keeps the subtraction from wrapping for a stamp in the future; such a
    // copy goes only with "all". The age must be exceeded: at 3600 seconds, a copy exactly
    // 36000000000 ticks old stays.
    return all || (now > c.stamp && now - c.stamp > age);
  };
  std::vector<VolumeRecord> volumes;
  platform::Failure refusal;
  if (Volumes(d, request, &volumes, &refusal)) return control::Failure(refusal.code, refusal.text);
  // Every store's chosen copies first, so that the totals are known before
  // the first removal.
  std::vector<std::vector<DeletedCopy>> chosenOf(volumes.size());
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (uint32_t r = ListDeletedCopies(d, volumes[i], &chosenOf[i])) {
      return control::Failure(r, std::string("walking the deleted area of ") + volumes[i].path + " failed");
    }
    std::vector<DeletedCopy>& copies = chosenOf[i];
    copies.erase(std::remove_if(copies.begin(), copies.end(), [&](const DeletedCopy& c) { return !chosen(c); }),
                 copies.end());
    if (progress != nullptr) {
      uint64_t size = 0;
      for (const DeletedCopy& c : copies) size += c.size;
      // The last argument is true only with the last store, when the totals are complete.
      progress->AddToTotal(copies.size(), size, i + 1 == volumes.size());
    }
  }
  // Without volumes the loop above does not run, so the empty total is completed here.
  if (progress != nullptr && volumes.empty()) progress->AddToTotal(0, 0, true);
  auto gone = [&](const DeletedCopy& c) {
    if (progress != nullptr) progress->Advance(1, c.size);
  };
  uint64_t count = 0, bytes = 0;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const VolumeRecord& v = volumes[i];
    // Within a store the remaining copies are still tried after a failure, but the stores after it
    // are not touched. The count in the message includes what went from earlier stores.
    if (uint32_t r = RemoveListedCopies(d, v, chosenOf[i], &count, &bytes, gone)) {
      return control::Failure(r, std::string("removing deleted copies of ") + v.path + " failed after " +
                                     std::to_string(count) + " removed");
    }
  }
  return control::Success({{"removed", count}, {"bytes", bytes}});
}

}  // namespace vaultix::daemon

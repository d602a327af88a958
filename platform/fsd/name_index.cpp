#include "platform/fsd/name_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_calls.h"
#include "platform/fsd/names.h"
#include "platform/ifs/parsed_path.h"

namespace vaultix::fsd {
namespace {

constexpr const char* kAliasKey = "user.DOSALIAS";
constexpr const char* kDriveNameKey = "user.DOSNAME";
constexpr uint32_t kPlainTails = 4;  // LONGFI~1 .. LONGFI~4, then the hashed form
constexpr uint32_t kMaxHashedTail = 999999;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string Utf8Of(const std::u16string& drive) {
  std::string out;
  Utf16ToHostName(drive, &out);  // drive names hold no lone surrogate
  return out;
}

// A stored alias is kept when it was made for the entry's current name,
// still has the form of an alias, and is upper case.
bool ParseStoredAlias(const std::string& value, const std::string& host, std::string* alias) {
  size_t slash = value.find('/');
  if (slash == std::string::npos || !AliasRecordNames(value.substr(slash + 1), host)) return false;
  bool lossy = false;
  std::string oem = ifs::Utf8ToOem(value.substr(0, slash), &lossy);
  if (lossy || !IsAliasForm(oem)) return false;
  if (UpperOem(HostNameToUtf16(ifs::OemToUtf8(oem))) != oem) return false;
  *alias = oem;
  return true;
}

// Whether the entry's user.DOSNAME records exactly this distinct form.
bool HasDistinctRecord(const Volume& v, int dirFd, const std::string& host, const std::u16string& distinct) {
  std::string value;
  return v.xattrs && GetXattr(HostRef{dirFd, host.c_str()}, kDriveNameKey, &value) == 0 &&
         value == Utf8Of(distinct) + "/" + host;
}

void WriteDistinctRecord(const Volume& v, int dirFd, const IndexedEntry& e) {
  if (v.xattrs) SetXattr(HostRef{dirFd, e.host.c_str()}, kDriveNameKey, Utf8Of(e.drive) + "/" + e.host);
}

// A new alias for a long name, free in the directory: the short tails
// first, then the form that depends on the name alone.
template <typename Taken>
std::string FreshAlias(const std::string& host, Taken&& taken) {
  const std::u16string wide = HostNameToUtf16(host);
  const AliasBasis basis = MakeAliasBasis(wide);
  for (uint32_t n = 1; n <= kPlainTails; ++n) {
    std::string alias = AliasWithTail(basis, n);
    if (!taken(alias)) return alias;
  }
  std::string alias;
  for (uint32_t n = 1; n <= kMaxHashedTail; ++n) {
    alias = HashedAlias(basis, wide, n);
    if (!taken(alias)) break;
  }
  return alias;
}

// The alias of a long name on a volume without extended attributes: it may
// not depend on what else is in the directory, beyond clashes.
template <typename Taken>
std::string UnstoredAlias(const std::string& host, Taken&& taken) {
  const std::u16string wide = HostNameToUtf16(host);
  const AliasBasis basis = MakeAliasBasis(wide);
  std::string alias;
  for (uint32_t n = 1; n <= kMaxHashedTail; ++n) {
    alias = HashedAlias(basis, wide, n);
    if (!taken(alias)) break;
  }
  return alias;
}

}  // namespace

namespace {

// The host name as a record names it when the whole name would make the
// record too long: '#' and the 64-bit FNV-1a hash of its bytes in 16
// lower-case hex digits.
std::string HostNameHash(const std::string& host) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : host) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xF]);
  return out;
}

}  // namespace

std::string AliasRecord(const std::string& alias, const std::string& host) {
  std::string record = ifs::OemToUtf8(alias) + "/" + host;
  if (record.size() > kMaxFullAliasRecord) record = ifs::OemToUtf8(alias) + "/" + HostNameHash(host);
  return record;
}

bool AliasRecordNames(const std::string& named, const std::string& host) {
  return named == host || named == HostNameHash(host);
}

bool DirStamp::operator==(const DirStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && nlink == o.nlink && SameTime(mtime, o.mtime) &&
         SameTime(ctime, o.ctime);
}

int StampOf(int dirFd, DirStamp* out) {
  struct stat st;
  if (Host().fstat(dirFd, &st) != 0) return errno;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = static_cast<uint64_t>(st.st_size);
  out->nlink = st.st_nlink;
  out->mtime = st.st_mtim;
  out->ctime = st.st_ctim;
  return 0;
}

// ---- NameIndex -------------------------------------------------------------

const IndexedEntry* NameIndex::ByHost(const std::string& host) const {
  auto it = byHost_.find(host);
  return it == byHost_.end() ? nullptr : &it->second;
}

const IndexedEntry* NameIndex::ByDrive(const std::u16string& drive) const {
  auto it = byDrive_.find(drive);
  return it == byDrive_.end() ? nullptr : it->second;
}

const IndexedEntry* NameIndex::FoldHolder(const std::u16string& fold) const {
  auto it = byFold_.find(fold);
  return it == byFold_.end() ? nullptr : it->second;
}

const IndexedEntry* NameIndex::ByAlias(const std::string& alias) const {
  auto it = byAlias_.find(alias);
  return it == byAlias_.end() ? nullptr : it->second;
}

void NameIndex::Add(IndexedEntry entry) {
  Remove(entry.host);
  auto [it, inserted] = byHost_.emplace(entry.host, std::move(entry));
  const IndexedEntry* e = &it->second;
  if (!e->shortForm.empty()) shortForms_.emplace(e->shortForm, e);  // the first claim stays
  if (!e->member) return;
  byDrive_[e->drive] = e;
  if (!e->distinct) byFold_[Fold(e->drive)] = e;
  if (!e->alias.empty()) byAlias_[e->alias] = e;
}

void NameIndex::Remove(const std::string& host) {
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return;
  const IndexedEntry* e = &it->second;
  auto drop = [e](auto& map, const auto& key) {
    auto m = map.find(key);
    if (m != map.end() && m->second == e) map.erase(m);
  };
  if (!e->shortForm.empty()) drop(shortForms_, e->shortForm);
  if (e->member) {
    drop(byDrive_, e->drive);
    if (!e->distinct) drop(byFold_, Fold(e->drive));
    if (!e->alias.empty()) drop(byAlias_, e->alias);
  }
  byHost_.erase(it);
}

// ---- New entries -----------------------------------------------------------

void NameNewEntry(const NameIndex& index, IndexedEntry* entry) {
  const std::u16string d0 = DriveNameOf(entry->host);
  const IndexedEntry* holder = index.FoldHolder(Fold(d0));
  entry->distinct = holder != nullptr && holder->host != entry->host;
  entry->drive = entry->distinct ? DistinctFormOf(d0) : d0;
}

void CompleteNewEntry(const Volume& v, int dirFd, const NameIndex& index, IndexedEntry* entry, NewEntryOrigin origin,
                      int entryFd) {
  const bool fresh = origin == NewEntryOrigin::kMade;
  const HostRef ref = entryFd >= 0 ? HostRef{entryFd, nullptr} : HostRef{dirFd, entry->host.c_str()};
  if (entry->distinct) {
    WriteDistinctRecord(v, dirFd, *entry);
  } else if (v.xattrs && !fresh) {
    RemoveXattr(ref, kDriveNameKey);  // a record carried over from another name
  }
  entry->alias.clear();
  std::string value;
  const bool hasStored = v.xattrs && origin == NewEntryOrigin::kFound && GetXattr(ref, kAliasKey, &value) == 0;
  if (ShortFormOf(entry->drive, &entry->shortForm)) {
    // A renamed entry's alias record names its old name and is ignored; it
    // goes all the same, as a found one's does.
    if (hasStored || (v.xattrs && origin == NewEntryOrigin::kRenamed)) RemoveXattr(ref, kAliasKey);
    return;
  }
  auto taken = [&](const std::string& a) {
    const IndexedEntry* other = nullptr;
    return index.ShortFormTaken(a) && ((other = index.ByHost(entry->host)) == nullptr || other->shortForm != a);
  };
  std::string alias;
  if (hasStored && ParseStoredAlias(value, entry->host, &alias) && !taken(alias)) {
    // kept
  } else if (v.xattrs) {
    alias = FreshAlias(entry->host, taken);
    if (SetXattr(ref, kAliasKey, AliasRecord(alias, entry->host)) != 0) alias = UnstoredAlias(entry->host, taken);
  } else {
    alias = UnstoredAlias(entry->host, taken);
  }
  entry->alias = alias;
  entry->shortForm = alias;
}

// ---- Building --------------------------------------------------------------

namespace {

// `previous` (may be nullptr) is the directory's index before the change
// that made it out of date: an entry that held D0 there keeps it.
uint32_t BuildIndex(const Volume& v, int dirFd, const NameIndex* previous, NameIndex* index) {
  if (int err = StampOf(dirFd, &index->stamp)) return Win32FromErrno(err);
  std::vector<DirEntry> listing;
  if (uint32_t r = ListDirectory(dirFd, &listing)) return r;
  std::vector<IndexedEntry> entries(listing.size());
  std::unordered_map<std::u16string, std::vector<size_t>> groups;  // Fold(D0) -> members
  for (size_t i = 0; i < listing.size(); ++i) {
    IndexedEntry& e = entries[i];
    e.host = std::move(listing[i].host);
    e.member = listing[i].member;
    e.drive = DriveNameOf(e.host);
    if (e.member) groups[Fold(e.drive)].push_back(i);
  }
  // Case twins: members holding a record of their distinct form keep it;
  // of the others the one that held D0 before the change, else the
  // smallest host name, holds D0, and the rest are given distinct forms
  // and recorded, so that later builds agree.
  for (auto& [fold, members] : groups) {
    std::vector<size_t> unrecorded;
    for (size_t i : members) {
      IndexedEntry& e = entries[i];
      const std::u16string distinct = DistinctFormOf(e.drive);
      if (distinct != e.drive && HasDistinctRecord(v, dirFd, e.host, distinct)) {
        e.drive = distinct;
        e.distinct = true;
      } else {
        unrecorded.push_back(i);
      }
    }
    auto heldBefore = [&](size_t i) {
      const IndexedEntry* old = previous ? previous->ByHost(entries[i].host) : nullptr;
      return old != nullptr && old->member && !old->distinct;
    };
    std::sort(unrecorded.begin(), unrecorded.end(), [&](size_t a, size_t b) {
      const bool ha = heldBefore(a), hb = heldBefore(b);
      return ha != hb ? ha : entries[a].host < entries[b].host;
    });
    for (size_t k = 1; k < unrecorded.size(); ++k) {
      IndexedEntry& e = entries[unrecorded[k]];
      e.drive = DistinctFormOf(e.drive);
      e.distinct = true;
      WriteDistinctRecord(v, dirFd, e);
    }
  }
  // 8.3 forms: names that are 8.3 themselves, then stored aliases that are
  // still valid (in host name order, so that a clash between stored
  // aliases, as after a host-side copy, always goes the same way), then
  // new aliases.
  std::unordered_map<std::string, size_t> taken;
  std::vector<size_t> needing;
  for (size_t i = 0; i < entries.size(); ++i) {
    IndexedEntry& e = entries[i];
    if (ShortFormOf(e.drive, &e.shortForm)) {
      taken.emplace(e.shortForm, i);
    } else {
      e.shortForm.clear();
      if (e.member) needing.push_back(i);
    }
    if (!e.member) e.drive.clear();
  }
  std::sort(needing.begin(), needing.end(), [&](size_t a, size_t b) { return entries[a].host < entries[b].host; });
  std::vector<size_t> fresh;
  for (size_t i : needing) {
    IndexedEntry& e = entries[i];
    std::string value, alias;
    if (v.xattrs && GetXattr(HostRef{dirFd, e.host.c_str()}, kAliasKey, &value) == 0 &&
        ParseStoredAlias(value, e.host, &alias) && taken.count(alias) == 0) {
      e.alias = e.shortForm = alias;
      taken.emplace(alias, i);
    } else {
      fresh.push_back(i);
    }
  }
  auto isTaken = [&](const std::string& a) { return taken.count(a) != 0; };
  for (size_t i : fresh) {
    IndexedEntry& e = entries[i];
    std::string alias;
    if (v.xattrs) {
      alias = FreshAlias(e.host, isTaken);
      if (SetXattr(HostRef{dirFd, e.host.c_str()}, kAliasKey, AliasRecord(alias, e.host)) != 0) {
        alias = UnstoredAlias(e.host, isTaken);
      }
    } else {
      alias = UnstoredAlias(e.host, isTaken);
    }
    e.alias = e.shortForm = alias;
    taken.emplace(alias, i);
  }
  for (IndexedEntry& e : entries) index->Add(std::move(e));
  return ERROR_SUCCESS;
}

}  // namespace

// ---- The cache -------------------------------------------------------------

uint32_t NameIndexCache::Get(const Volume& v, int dirFd, std::shared_ptr<NameIndex>* out) {
  DirStamp now;
  if (int err = StampOf(dirFd, &now)) return Win32FromErrno(err);
  auto it = slots_.find({now.dev, now.ino});
  if (it != slots_.end() && it->second.index->stamp == now) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    *out = it->second.index;
    return ERROR_SUCCESS;
  }
  return Rebuild(v, dirFd, out);
}

uint32_t NameIndexCache::Rebuild(const Volume& v, int dirFd, std::shared_ptr<NameIndex>* out) {
  NoteNamesMoved();  // the host changed the directory: its names may lead elsewhere now
  DirStamp now;
  if (int err = StampOf(dirFd, &now)) return Win32FromErrno(err);
  auto it = slots_.find({now.dev, now.ino});
  auto index = std::make_shared<NameIndex>();
  if (uint32_t r = BuildIndex(v, dirFd, it != slots_.end() ? it->second.index.get() : nullptr, index.get())) return r;
  ++builds_;
  const std::pair<uint64_t, uint64_t> key{index->stamp.dev, index->stamp.ino};
  it = slots_.find(key);
  if (it != slots_.end()) {
    it->second.index = index;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  } else {
    lru_.push_front(key);
    slots_.emplace(key, Slot{index, lru_.begin()});
  }
  Trim();
  *out = std::move(index);
  return ERROR_SUCCESS;
}

std::shared_ptr<NameIndex> NameIndexCache::Cached(int dirFd) {
  DirStamp now;
  if (StampOf(dirFd, &now) != 0) return nullptr;
  auto it = slots_.find({now.dev, now.ino});
  if (it == slots_.end() || !(it->second.index->stamp == now)) return nullptr;
  return it->second.index;
}

std::shared_ptr<NameIndex> NameIndexCache::Known(int dirFd) {
  DirStamp now;
  if (StampOf(dirFd, &now) != 0) return nullptr;
  auto it = slots_.find({now.dev, now.ino});
  return it == slots_.end() ? nullptr : it->second.index;
}

bool NameIndexCache::Holds(const std::shared_ptr<NameIndex>& index) const {
  auto it = slots_.find({index->stamp.dev, index->stamp.ino});
  return it != slots_.end() && it->second.index == index;
}

void NameIndexCache::Restamp(int dirFd, NameIndex* index) {
  if (StampOf(dirFd, &index->stamp) != 0) index->stamp = DirStamp{};  // unknown: rebuilt on next use
}

void NameIndexCache::Trim() {
  size_t names = 0;
  for (const auto& [key, slot] : slots_) names += slot.index->size();
  // The most recent index always stays, however large.
  while (slots_.size() > 1 && (slots_.size() > maxDirectories_ || names > maxNames_)) {
    auto victim = slots_.find(lru_.back());
    names -= victim->second.index->size();
    slots_.erase(victim);
    lru_.pop_back();
  }
}

}  // namespace vaultix::fsd

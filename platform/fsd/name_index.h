// The per-directory name index: for one host directory, every entry's
// host name, drive name (D0 or case-distinct form) and 8.3 form, with the
// maps that answer a request name in constant time whatever the
// directory's size. Indexes are built on first use, kept current by the
// FSD's own changes, and rebuilt when the directory's status shows a
// change made behind the FSD's back. A volume keeps the indexes of its
// most recently used directories (an LRU bounded in directories and in
// names). Every call is made with the namespace mutex held.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vaultix::fsd {

struct Volume;

// How a new member came into its directory: found there (by a rebuild, or
// made by the host), made by the FSD just now (no extended attributes of
// its own yet), or renamed there by the FSD from another name whose stored
// alias, if any, was made for that name (the FSD stores aliases for
// entries' names as it indexes them), so that it is not read.
enum class NewEntryOrigin { kFound, kMade, kRenamed };

struct IndexedEntry {
  std::string host;       // the host name, exact
  bool member = false;    // a regular file or directory (part of the drive)
  std::u16string drive;   // (members) the drive name
  bool distinct = false;  // (members) the drive name is the case-distinct form
  std::string alias;      // (members) OEM alias; empty when the drive name is 8.3 itself
  std::string shortForm;  // (members) the 8.3 form: the alias or the upper-case drive name
  // (member directories) A descriptor of the directory, kept once a path
  // was resolved through it (OpenIndexedDirectory) and closed with the
  // entry: the index is current only while its directory is unchanged, so
  // the name still leads to this directory whenever the index is used.
  mutable std::shared_ptr<const int> openDir;
};

// What the index last saw of its directory; any difference means a change.
struct DirStamp {
  uint64_t dev = 0, ino = 0, size = 0, nlink = 0;
  struct timespec mtime {
  }, ctime{};
  bool operator==(const DirStamp& o) const;
};

// The value of user.DOSALIAS for `alias` (OEM) made for the host name
// `host`: the alias, '/', the host name; where that would be longer than
// kMaxFullAliasRecord bytes, the host name is given by its hash ('#' and 16
// hex digits of FNV-1a), so that the record stays small enough for the
// host file system to keep it in the inode beside user.DOSATTRIB (ext4's
// 256-byte inodes hold about 32 bytes more: a longer record costs every
// file a block of its own for its extended attributes).
constexpr size_t kMaxFullAliasRecord = 32;
std::string AliasRecord(const std::string& alias, const std::string& host);

// Whether the host-name part of a stored alias record (after the '/')
// names `host`, in either form.
bool AliasRecordNames(const std::string& named, const std::string& host);

// Reads the stamp of a directory. Answers 0 or the errno.
int StampOf(int dirFd, DirStamp* out);

class NameIndex {
 public:
  const IndexedEntry* ByHost(const std::string& host) const;
  // The member whose drive name is exactly `drive`.
  const IndexedEntry* ByDrive(const std::u16string& drive) const;
  // The member holding the D0 whose Fold() is `fold`, if any.
  const IndexedEntry* FoldHolder(const std::u16string& fold) const;
  // The member whose alias is `alias` (upper-case OEM).
  const IndexedEntry* ByAlias(const std::string& alias) const;
  // Whether an 8.3 form is in use in the directory.
  bool ShortFormTaken(const std::string& shortForm) const { return shortForms_.count(shortForm) != 0; }

  // Adds an entry whose fields are complete (replacing one of its host
  // name), or removes one; the maps follow.
  void Add(IndexedEntry entry);
  void Remove(const std::string& host);

  size_t size() const { return byHost_.size(); }
  template <typename F>
  void ForEachMember(F&& f) const {
    for (const auto& [host, e] : byHost_) {
      if (e.member) f(e);
    }
  }

  DirStamp stamp;  // the directory as the index last saw it

 private:
  std::unordered_map<std::string, IndexedEntry> byHost_;  // node-based: the pointers below stay valid
  std::unordered_map<std::u16string, const IndexedEntry*> byDrive_;
  std::unordered_map<std::u16string, const IndexedEntry*> byFold_;
  std::unordered_map<std::string, const IndexedEntry*> byAlias_;
  std::unordered_map<std::string, const IndexedEntry*> shortForms_;
};

// The drive name that a new member of `index` named `host` gets: D0 when
// no member holds D0's fold, else the case-distinct form.
void NameNewEntry(const NameIndex& index, IndexedEntry* entry);

// Gives a new member its 8.3 form: the drive name when it is 8.3 itself,
// else a stored alias that is still valid and free, else a new one (tails
// ~1 to ~4, then the hashed form), stored when the volume keeps extended
// attributes. Records a case-distinct drive name in user.DOSNAME (and
// removes a stale record). The entry is not added. An entry the FSD has
// just made has no extended attributes of its own yet, so none are looked
// for; one it has renamed has no stored alias made for its new name.
// `entryFd` (-1 when none): the entry's own descriptor, which the records
// are written through (no look-up of its name).
void CompleteNewEntry(const Volume& v, int dirFd, const NameIndex& index, IndexedEntry* entry,
                      NewEntryOrigin origin = NewEntryOrigin::kFound, int entryFd = -1);

class NameIndexCache {
 public:
  explicit NameIndexCache(size_t maxDirectories = 256, size_t maxNames = 1u << 20)
      : maxDirectories_(maxDirectories), maxNames_(maxNames) {}

  // The current index of the directory open as `dirFd`, built or rebuilt
  // when its stamp differs from the one the index holds. Answers 0 or the
  // host error.
  uint32_t Get(const Volume& v, int dirFd, std::shared_ptr<NameIndex>* out);

  // Builds the index of `dirFd` anew (the index was found out of date).
  uint32_t Rebuild(const Volume& v, int dirFd, std::shared_ptr<NameIndex>* out);

  // The index of `dirFd` if one is cached and current, else nullptr.
  std::shared_ptr<NameIndex> Cached(int dirFd);

  // The index of `dirFd` if one is cached, current or not (for a change
  // that the FSD is told of just after it was made), else nullptr.
  std::shared_ptr<NameIndex> Known(int dirFd);

  // Whether `index` is the one the cache holds for its directory (no host
  // call: whether the directory changed since is the caller's concern).
  bool Holds(const std::shared_ptr<NameIndex>& index) const;

  // Notes that the FSD itself has just changed the directory `dirFd`
  // (and its index accordingly): the index takes the new stamp.
  static void Restamp(int dirFd, NameIndex* index);

  // How many times an index was built (for tests of the cost).
  uint64_t builds() const { return builds_; }

 private:
  struct Slot {
    std::shared_ptr<NameIndex> index;
    std::list<std::pair<uint64_t, uint64_t>>::iterator lru;
  };
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.first * 1000003u ^ k.second);
    }
  };
  void Trim();

  size_t maxDirectories_, maxNames_;
  std::list<std::pair<uint64_t, uint64_t>> lru_;  // most recent first
  std::unordered_map<std::pair<uint64_t, uint64_t>, Slot, KeyHash> slots_;
  uint64_t builds_ = 0;
};

}  // namespace vaultix::fsd

// Names on the host: directory listings, look-up of request names through
// the directories' name indexes, and the component-by-component
// resolution of parsed paths that keeps every request inside its drive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_calls.h"
#include "platform/fsd/names.h"
#include "platform/ifs/parsed_path.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {
namespace {

// Whether a request name could be an alias (only those are looked up
// among the aliases).
bool MayBeAlias(const std::u16string& name) {
  if (name.find(u'~') == std::u16string::npos) return false;
  bool lossy = false;
  std::string oem = UpperOem(name, &lossy);
  // A lossy conversion is refused: a character with no OEM equivalent could otherwise be replaced
  // and match some other file's alias.
  return !lossy && IsAliasForm(oem);
}

// The entry of the index that a request name names, or nullptr; *name
// gets the name as a new entry would take it.
const IndexedEntry* FindInIndex(const NameIndex& index, const std::u16string& raw, std::u16string* name) {
  const bool plain = IsPlainDriveName(raw);
  *name = plain ? NormaliseName(raw) : raw;
  if (const IndexedEntry* e = index.ByDrive(raw)) return e;
  if (name->empty()) return nullptr;
  if (*name != raw) {
    if (const IndexedEntry* e = index.ByDrive(*name)) return e;
  }
  if (plain) {
    if (const IndexedEntry* e = index.FoldHolder(Fold(*name))) return e;
    if (MayBeAlias(*name)) {
      if (const IndexedEntry* e = index.ByAlias(UpperOem(*name))) return e;
    }
  }
  std::string host;
  if (DecodeDriveName(*name, &host)) {
    const IndexedEntry* e = index.ByHost(host);
    if (e != nullptr && !e->member) return e;  // not part of the drive: the callers refuse it
  }
  return nullptr;
}

}  // namespace

Mutex& NamespaceMutex() {
  static Mutex* m = new Mutex;
  return *m;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0 && owned_) Host().close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0 && owned_) Host().close(fd_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    keep_ = std::move(other.keep_);
    other.fd_ = -1;
  }
  return *this;
}

namespace {

// How many directory descriptors the name indexes keep open at most, all
// volumes together: well below the process's descriptor limit.
constexpr int kMaxKeptDirectories = 1024;
std::atomic<int> keptDirectories{0};

}  // namespace

int OpenIndexedDirectory(int dirFd, const IndexedEntry& e, UniqueFd* out) {
  if (e.openDir) {
    *out = UniqueFd::Shared(e.openDir);
    return 0;
  }
  const int fd = Host().openat(dirFd, e.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (keptDirectories.fetch_add(1, std::memory_order_relaxed) >= kMaxKeptDirectories) {
    keptDirectories.fetch_sub(1, std::memory_order_relaxed);
    *out = UniqueFd(fd);
    return 0;
  }
  e.openDir = std::shared_ptr<const int>(new int(fd), [](const int* kept) {
    Host().close(*kept);
    keptDirectories.fetch_sub(1, std::memory_order_relaxed);
    delete kept;
  });
  *out = UniqueFd::Shared(e.openDir);
  return 0;
}

UniqueFd UniqueFd::Keep() && {
  if (owned_ || fd_ < 0) return std::move(*this);
  return UniqueFd(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

std::shared_ptr<const int> UniqueFd::Share() && {
  std::shared_ptr<const int> out;
  if (keep_) {
    out = std::move(keep_);
  } else if (owned_ && fd_ >= 0) {
    out = std::shared_ptr<const int>(new int(fd_), [](const int* fd) {
      Host().close(*fd);
      delete fd;
    });
  }
  fd_ = -1;
  return out;
}

// ---- One resolution for the whole operation --------------------------------

namespace {

std::atomic<uint64_t> namesMoved{0};

// How long a kept walk serves at most: it is meant for the request that
// the mount sends right after naming its path.
constexpr int64_t kKeptResolutionNs = 1000000000;
constexpr size_t kKeptPerThread = 2;

thread_local std::vector<KeptResolution> keptResolutions;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void NoteNamesMoved() { namesMoved.fetch_add(1, std::memory_order_relaxed); }

uint64_t NamesMovedGeneration() { return namesMoved.load(std::memory_order_relaxed); }

void KeepResolution(KeptResolution kept) {
  kept.madeNs = SteadyNs();
  if (keptResolutions.size() >= kKeptPerThread) keptResolutions.erase(keptResolutions.begin());
  keptResolutions.push_back(std::move(kept));
}

bool TakeKeptResolution(const Volume& v, const KeptResolutionKey& key, KeptResolution* out) {
  if (keptResolutions.empty()) return false;
  const uint64_t generation = NamesMovedGeneration();
  const int64_t now = SteadyNs();
  auto matches = [&](const KeptResolution& kept, bool sameLast) {
    if (kept.volumeId != v.id) return false;
    if (key.dirNames != nullptr && kept.dirNames != *key.dirNames) return false;
    if (key.hostDir != nullptr && kept.hostDir != *key.hostDir) return false;
    return !sameLast || (key.lastName != nullptr && kept.lastName == *key.lastName);
  };
  // The walk that gave this very name first, else the newest of the same
  // directory.
  for (bool sameLast : {true, false}) {
    for (size_t k = keptResolutions.size(); k-- > 0;) {
      KeptResolution& kept = keptResolutions[k];
      if (!matches(kept, sameLast)) continue;
      const bool serves =
          kept.generation == generation && now - kept.madeNs < kKeptResolutionNs && v.names->Holds(kept.index);
      if (serves) *out = key.take ? std::move(kept) : kept;
      if (key.take || !serves) keptResolutions.erase(keptResolutions.begin() + static_cast<std::ptrdiff_t>(k));
      return serves;
    }
  }
  return false;
}

void ForgetKeptResolutions() { keptResolutions.clear(); }

uint32_t ListDirectory(int dirFd, std::vector<DirEntry>* out) {
  out->clear();
  int fd = Host().openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Win32FromErrno(errno);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    Host().close(fd);
    return Win32FromErrno(err);
  }
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(d);
    if (de == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    DirEntry e;
    e.host = de->d_name;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (Host().fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
    }
    e.member = type == DT_REG || type == DT_DIR;
    out->push_back(std::move(e));
  }
  closedir(d);
  return err ? Win32FromErrno(err) : ERROR_SUCCESS;
}

uint32_t LookupName(const Volume& v, int dirFd, const std::u16string& raw, NameLookup* out,
                    const CurrentIndex* current) {
  *out = NameLookup{};
  if (CheckElement(raw, ElementUse::kName) != 0) return ERROR_INVALID_NAME;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t r = ERROR_SUCCESS;
    if (attempt > 0) {
      r = v.names->Rebuild(v, dirFd, &out->index);
    } else if (current != nullptr) {
      out->index = current->index;
    } else {
      r = v.names->Get(v, dirFd, &out->index);
    }
    if (r != ERROR_SUCCESS) return r;
    const IndexedEntry* e = FindInIndex(*out->index, raw, &out->name);
    if (out->name.empty() || CheckElement(out->name, ElementUse::kName) != 0) return ERROR_INVALID_NAME;
    if (e != nullptr) {
      if (Host().fstatat(dirFd, e->host.c_str(), &out->st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone behind the FSD's back within the stamp's resolution
        return Win32FromErrno(errno);
      }
      out->exists = true;
      out->host = e->host;
      out->member = e->member;
      out->drive = e->drive;
      out->shortForm = e->shortForm;
      out->alias = e->alias;
      return ERROR_SUCCESS;
    }
    // An entry of exactly the decoded name that the index does not know
    // was made behind the FSD's back: the index is out of date.
    std::string host;
    struct stat st;
    const bool askHost = current == nullptr || !current->absentChecked;
    if (attempt == 0 && askHost && DecodeDriveName(out->name, &host) && out->index->ByHost(host) == nullptr &&
        Host().fstatat(dirFd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

uint32_t NameForNew(const NameIndex& index, const std::u16string& name, const std::string& ignoreHost,
                    IndexedEntry* entry) {
  std::string host;
  DriveNameKind kind;
  if (!DecodeDriveName(name, &host, &kind)) return ERROR_INVALID_NAME;
  const IndexedEntry* existing = index.ByHost(host);
  if (existing != nullptr && existing->host != ignoreHost) return ERROR_INVALID_NAME;  // it has another drive name
  const std::u16string d0 = DriveNameOf(host);
  const IndexedEntry* holder = index.FoldHolder(Fold(d0));
  const bool held = holder != nullptr && holder->host != ignoreHost;
  // An entry renamed to another case of its own name leaves its fold: the
  // caller may have named the new spelling in either form (the distinct one
  // while the entry still held the plain one), and it takes the plain one.
  const bool leavingHolder = holder != nullptr && !held;
  // A held fold needs the distinct form. A distinct form for a free fold is
  // taken as asked and recorded (a store naming its copy of a twin before
  // the copy of the name's D0 holder exists), so the entry keeps it.
  if (held && kind != DriveNameKind::kDistinct) return ERROR_INVALID_NAME;
  const bool distinct = kind == DriveNameKind::kDistinct && !leavingHolder;
  entry->host = std::move(host);
  entry->member = true;
  entry->distinct = distinct;
  entry->drive = distinct ? name : d0;
  return ERROR_SUCCESS;
}

void NoteCreated(const Volume& v, int dirFd, NameIndex* index, IndexedEntry entry, NewEntryOrigin origin, int entryFd) {
  CompleteNewEntry(v, dirFd, *index, &entry, origin, entryFd);
  index->Add(std::move(entry));
  NameIndexCache::Restamp(dirFd, index);
}

void NoteRemoved(int dirFd, NameIndex* index, const std::string& host) {
  NoteNamesMoved();
  index->Remove(host);
  NameIndexCache::Restamp(dirFd, index);
}

uint32_t OpenSubdirectory(int dirFd, const std::string& host, UniqueFd* out) {
  int fd = Host().openat(dirFd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return Win32FromErrno(errno, HostErrorAt::kOnTheWay);
  *out = UniqueFd(fd);
  return ERROR_SUCCESS;
}

uint32_t ReadElements(const ifs::ParsedPath* path, std::vector<std::u16string>* elements, bool* trailingSeparator) {
  elements->clear();
  *trailingSeparator = false;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  const auto* bytes = reinterpret_cast<const uint8_t*>(path);
  const uint32_t total = path->pp_totalLength;
  // The total counts the 4-byte header and the elements but not the terminator, so a record
  // without elements has exactly 4.
  if (total < 4 || total > ifs::kMaxParsedPathBytes) return ERROR_INVALID_PARAMETER;
  uint32_t at = 4;
  while (at < total) {
    uint16_t length;
    std::memcpy(&length, bytes + at, 2);
    // An element's length includes its own two bytes: "AB" is 2 + 4 = 6, giving (6 - 2) / 2 = 2
    // characters. The minimum of 2 also keeps the loop moving.
    if (length < 2 || (length & 1u) != 0 || at + length > total) return ERROR_INVALID_PARAMETER;
    std::u16string chars((length - 2u) / 2u, u'\0');
    std::memcpy(chars.data(), bytes + at + 2, length - 2u);
    elements->push_back(std::move(chars));
    at += length;
  }
  // The terminator lies just past the counted bytes, so total + 2 bytes of the record must be
  // readable.
  uint16_t terminator;
  std::memcpy(&terminator, bytes + total, 2);
  if (terminator != 0) return ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i + 1 < elements->size(); ++i) {
    if ((*elements)[i].empty()) return ERROR_INVALID_PARAMETER;  // only a trailing backslash is empty
  }
  if (!elements->empty() && elements->back().empty()) {
    elements->pop_back();
    *trailingSeparator = true;
  }
  return ERROR_SUCCESS;
}

namespace {

// Looks the last element up in the resolved directory out->dir.
uint32_t FinishResolution(const Volume& v, const std::u16string& lastRaw, const CurrentIndex* current, Resolved* out) {
  if (uint32_t r = LookupName(v, out->dir.get(), lastRaw, &out->target, current)) return r;
  out->exists = out->target.exists;
  out->host = out->target.host;
  out->st = out->target.st;
  out->name = out->target.name;
  if (out->exists && out->trailingSeparator && !S_ISDIR(out->st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t ResolvePath(const Volume& v, const ifs::ParsedPath* path, LastElement last, Resolved* out,
                     bool refusesExisting) {
  std::vector<std::u16string> elements;
  bool trailing = false;
  if (uint32_t r = ReadElements(path, &elements, &trailing)) return r;
  out->trailingSeparator = trailing;
  UniqueFd dir = UniqueFd::Borrowed(v.root.get());
  if (elements.empty()) {
    if (Host().fstat(dir.get(), &out->st) != 0) return Win32FromErrno(errno);
    out->isRoot = true;
    out->exists = true;
    out->dir = std::move(dir);
    return ERROR_SUCCESS;
  }
  const std::u16string lastRaw = elements.back();
  // The walk that named this path moments ago, in the same operation.
  elements.pop_back();
  KeptResolution kept;
  const bool walked = TakeKeptResolution(v, KeptResolutionKey{&elements, nullptr, &lastRaw, true}, &kept);
  elements.push_back(lastRaw);
  if (walked) {
    out->hostDir = kept.hostDir;
    out->dir = kept.dir ? UniqueFd::Shared(kept.dir) : UniqueFd::Borrowed(v.root.get());
    if (last == LastElement::kPattern && HasWildcards(lastRaw)) {
      if (CheckElement(lastRaw, ElementUse::kPattern) != 0) return ERROR_INVALID_NAME;
      out->target.index = kept.index;
      out->pattern = true;
      out->name = lastRaw;
      return ERROR_SUCCESS;
    }
    const CurrentIndex current{kept.index, refusesExisting && kept.lastAbsentChecked && kept.lastName == lastRaw};
    return FinishResolution(v, lastRaw, &current, out);
  }
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    // A directory on the way is opened straight from the index: the open
    // itself refuses a file (ENOTDIR: 3) or a link (ELOOP: 5) that took its
    // place, so its status is not read first. An entry gone behind the FSD's
    // back is looked up again the careful way.
    NameLookup found;
    UniqueFd next;
    const IndexedEntry* known = nullptr;
    std::u16string name;
    if (CheckElement(elements[i], ElementUse::kName) == 0 &&
        v.names->Get(v, dir.get(), &found.index) == ERROR_SUCCESS) {
      known = FindInIndex(*found.index, elements[i], &name);
      if (name.empty() || CheckElement(name, ElementUse::kName) != 0) known = nullptr;  // LookupName refuses it
    }
    if (known != nullptr && known->member) {
      if (int err = OpenIndexedDirectory(dir.get(), *known, &next); err != 0 && err != ENOENT) {
        return Win32FromErrno(err, HostErrorAt::kOnTheWay);
      }
      found.host = known->host;
    }
    if (!next.valid()) {
      if (uint32_t r = LookupName(v, dir.get(), elements[i], &found)) return r;
      if (!found.exists) return ERROR_PATH_NOT_FOUND;
      if (S_ISREG(found.st.st_mode)) return ERROR_PATH_NOT_FOUND;
      if (!S_ISDIR(found.st.st_mode) || !found.member)
        return ERROR_ACCESS_DENIED;  // a link or device is not part of the drive
      if (uint32_t r = OpenSubdirectory(dir.get(), found.host, &next)) return r;
    }
    dir = std::move(next);
    if (!out->hostDir.empty()) out->hostDir.push_back('/');
    out->hostDir += found.host;
  }
  if (last == LastElement::kPattern && HasWildcards(lastRaw)) {
    if (CheckElement(lastRaw, ElementUse::kPattern) != 0) return ERROR_INVALID_NAME;
    if (uint32_t r = v.names->Get(v, dir.get(), &out->target.index)) return r;
    out->pattern = true;
    out->name = lastRaw;
    out->dir = std::move(dir);
    return ERROR_SUCCESS;
  }
  out->dir = std::move(dir);
  return FinishResolution(v, lastRaw, nullptr, out);
}

}  // namespace vaultix::fsd

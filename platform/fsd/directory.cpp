// Names on the host: directory listings, the 8.3 aliases of long names,
// look-up without regard to case, and the component-by-component
// resolution of parsed paths that keeps every request inside its drive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/names.h"
#include "platform/ifs/parsed_path.h"

namespace vaultix::fsd {
namespace {

// Turns a parsed path into an open directory descriptor plus the host name of its last element,
// going down one directory at a time. ResolvePath has ReadElements split the record, then steps
// down from a duplicate of the volume's root descriptor with LookupEntry and OpenSubdirectory.
// LookupEntry tries the exact name first, lists the directory only on a miss, and brings in
// AssignAliases only for names shaped like an alias. Because a look-up can therefore also store
// aliases, callers are to hold NamespaceMutex throughout.
constexpr const char* kAliasKey = "user.DOSALIAS";
constexpr uint32_t kMaxTail = 999999;

// Whether a request name could be an alias (only those are looked up
// among the aliases, which costs the directory's extended attributes).
bool MayBeAlias(const std::u16string& name) {
  if (name.find(u'~') == std::u16string::npos) return false;
  bool lossy = false;
  std::string oem = UpperOem(name, &lossy);
  // A lossy conversion is refused: a character with no OEM equivalent could otherwise be replaced
  // and match some other file's alias.
  return !lossy && IsAliasForm(oem);
}

// A stored alias is kept when it was made for the entry's current name,
// still has the form of an alias, and is upper case.
bool ParseStoredAlias(const std::string& value, const std::string& host, std::string* alias) {
  // The value is the alias, a slash and the host name. A host name cannot contain a slash, so the
  // first one splits the two. The attribute stays on a file through a host-side rename; the name
  // behind the slash then no longer matches and the alias is dropped.
  size_t slash = value.find('/');
  if (slash == std::string::npos || value.compare(slash + 1, std::string::npos, host) != 0) return false;
  bool lossy = false;
  std::string oem = ifs::Utf8ToOem(value.substr(0, slash), &lossy);
  if (lossy || !IsAliasForm(oem)) return false;
  // LookupEntry compares aliases byte for byte with an upper-cased request, so a stored alias that
  // upper-casing would change could never be found.
  if (UpperOem(HostNameToUtf16(ifs::OemToUtf8(oem))) != oem) return false;
  *alias = oem;
  return true;
}

}  // namespace

std::mutex& NamespaceMutex() {
  // Never deleted, so threads still running during static destruction can lock it.
  static std::mutex* m = new std::mutex;
  return *m;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a move onto itself would close the descriptor and leave the object empty.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

uint32_t ListDirectory(int dirFd, std::vector<DirEntry>* out) {
  out->clear();
  // closedir closes the descriptor given to fdopendir, so dirFd itself cannot be handed over.
  // Opening "." anew also gives a separate read position, which a dup would share with dirFd.
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Win32FromErrno(errno);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    close(fd);
    return Win32FromErrno(err);
  }
  int err = 0;
  for (;;) {
    // readdir answers nullptr both at the end and on an error; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    struct dirent* de = readdir(d);
    if (de == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    DirEntry e;
    e.host = de->d_name;
    e.wide = HostNameToUtf16(e.host);
    unsigned char type = de->d_type;
    // Some file systems leave d_type unset. DT_LNK here merely stands for "neither file nor
    // directory"; if the status cannot be read, the type stays unknown and the entry is no member
    // either.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
    }
    e.member = type == DT_REG || type == DT_DIR;
    out->push_back(std::move(e));
  }
  closedir(d);
  return err ? Win32FromErrno(err) : ERROR_SUCCESS;
}

void AssignAliases(const Volume& v, int dirFd, std::vector<DirEntry>* entries) {
  std::set<std::string> taken;  // 8.3 forms in use, upper-case OEM
  std::vector<DirEntry*> needing;
  for (DirEntry& e : *entries) {
    e.alias.clear();
    // Every name that is 8.3 already reserves its form before any alias is settled, non-members
    // included, so an alias cannot hide a real name.
    if (ShortFormOf(e.wide, &e.shortForm)) {
      taken.insert(e.shortForm);
    } else {
      e.shortForm.clear();
      if (e.member) needing.push_back(&e);
    }
  }
  // In name order, so that a clash between stored aliases (a host-side
  // copy that kept its attributes) always goes the same way.
  std::sort(needing.begin(), needing.end(), [](const DirEntry* a, const DirEntry* b) { return a->host < b->host; });
  std::vector<DirEntry*> fresh;
  for (DirEntry* e : needing) {
    std::string value;
    std::string alias;
    // All stored aliases are settled before new ones are made; otherwise a new alias could take
    // one that a later entry already has. The loser of a clash goes to the fresh list and gets
    // another.
    if (v.xattrs && GetXattr(HostRef{dirFd, e->host.c_str()}, kAliasKey, &value) == 0 &&
        ParseStoredAlias(value, e->host, &alias) && taken.count(alias) == 0) {
      e->alias = alias;
      e->shortForm = alias;
      taken.insert(alias);
    } else {
      fresh.push_back(e);
    }
  }
  for (DirEntry* e : fresh) {
    AliasBasis basis = MakeAliasBasis(e->wide);
    std::string alias;
    bool stored = false;
    if (v.xattrs) {
      // The lowest free number wins: with the aliases for 1 and 2 taken, the loop stops at 3.
      for (uint32_t n = 1; n <= kMaxTail; ++n) {
        alias = AliasWithTail(basis, n);
        if (taken.count(alias) == 0) break;
      }
      // Written in the form ParseStoredAlias reads. A failed write is not an error; the entry
      // falls through to the hashed alias.
      stored = SetXattr(HostRef{dirFd, e->host.c_str()}, kAliasKey, ifs::OemToUtf8(alias) + "/" + e->host) == 0;
    }
    if (!stored) {
      // Not kept: the alias must not depend on what else is in the directory.
      for (uint32_t n = 1; n <= kMaxTail; ++n) {
        alias = HashedAlias(basis, e->wide, n);
        if (taken.count(alias) == 0) break;
      }
    }
    e->alias = alias;
    e->shortForm = alias;
    taken.insert(alias);
  }
}

void RefreshAliases(const Volume& v, int dirFd) {
  std::vector<DirEntry> entries;
  if (ListDirectory(dirFd, &entries) == ERROR_SUCCESS) AssignAliases(v, dirFd, &entries);
}

uint32_t LookupEntry(const Volume& v, int dirFd, const std::u16string& name, std::string* host, struct stat* st) {
  std::string exact;
  if (!Utf16ToHostName(name, &exact)) return ERROR_INVALID_NAME;
  // An exact spelling wins, so of "Readme" and "README" on the host each can still be reached by
  // its own name.
  if (fstatat(dirFd, exact.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
    *host = exact;
    return ERROR_SUCCESS;
  }
  // These two errors only mean that no entry has this exact spelling, so the search goes on.
  if (errno != ENOENT && errno != ENAMETOOLONG) return Win32FromErrno(errno);
  std::vector<DirEntry> entries;
  if (uint32_t r = ListDirectory(dirFd, &entries)) return r;
  const std::u16string folded = Fold(name);
  const DirEntry* best = nullptr;
  for (const DirEntry& e : entries) {
    // Two host names that differ only in case: the smaller one answers.
    if (Fold(e.wide) == folded && (best == nullptr || e.host < best->host)) best = &e;
  }
  // Aliases come last, so a real name beats an alias. AssignAliases sorts pointers and leaves the
  // entries where they are.
  if (best == nullptr && MayBeAlias(name)) {
    AssignAliases(v, dirFd, &entries);
    const std::string wanted = UpperOem(name);
    for (const DirEntry& e : entries) {
      if (!e.alias.empty() && e.alias == wanted) {
        best = &e;
        break;
      }
    }
  }
  if (best == nullptr) return ERROR_FILE_NOT_FOUND;
  // A host program may have removed the entry since the listing; that gives ERROR_FILE_NOT_FOUND
  // here.
  if (fstatat(dirFd, best->host.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return Win32FromErrno(errno);
  *host = best->host;
  return ERROR_SUCCESS;
}

uint32_t OpenSubdirectory(int dirFd, const std::string& host, UniqueFd* out) {
  // O_NOFOLLOW makes the open fail if a link has replaced the directory since LookupEntry read its
  // status.
  int fd = openat(dirFd, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

uint32_t ResolvePath(const Volume& v, const ifs::ParsedPath* path, LastElement last, Resolved* out) {
  std::vector<std::u16string> elements;
  bool trailing = false;
  if (uint32_t r = ReadElements(path, &elements, &trailing)) return r;
  out->trailingSeparator = trailing;
  // A duplicate, because dir is replaced on the way down and finally moved to the caller, while
  // v.root must stay open.
  UniqueFd dir(fcntl(v.root.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return Win32FromErrno(errno);
  if (elements.empty()) {
    if (fstat(dir.get(), &out->st) != 0) return Win32FromErrno(errno);
    out->isRoot = true;
    out->exists = true;
    out->dir = std::move(dir);
    return ERROR_SUCCESS;
  }
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    std::u16string name = NormaliseName(elements[i]);
    if (CheckElement(name, ElementUse::kName) != 0) return ERROR_INVALID_NAME;
    std::string host;
    struct stat st;
    uint32_t r = LookupEntry(v, dir.get(), name, &host, &st);
    // A missing entry here is a directory on the way, hence "path" and not "file" not found.
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
    if (r != ERROR_SUCCESS) return r;
    if (S_ISREG(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;  // a link or device is not part of the drive
    UniqueFd next;
    if ((r = OpenSubdirectory(dir.get(), host, &next)) != 0) return r;
    // The move closes the parent, so the descent holds few descriptors however deep the path is.
    dir = std::move(next);
  }
  const std::u16string& lastRaw = elements.back();
  if (last == LastElement::kPattern) {
    // A pattern is only checked, not looked up: exists stays false and the caller does the
    // matching.
    std::u16string pattern = HasWildcards(lastRaw) ? lastRaw : NormaliseName(lastRaw);
    if (CheckElement(pattern, ElementUse::kPattern) != 0) return ERROR_INVALID_NAME;
    out->name = std::move(pattern);
    out->dir = std::move(dir);
    return ERROR_SUCCESS;
  }
  std::u16string name = NormaliseName(lastRaw);
  if (CheckElement(name, ElementUse::kName) != 0) return ERROR_INVALID_NAME;
  // Not found is still a success: exists stays false, and name and dir are filled in so that the
  // caller can create the entry.
  uint32_t r = LookupEntry(v, dir.get(), name, &out->host, &out->st);
  if (r == ERROR_SUCCESS) {
    out->exists = true;
    if (trailing && !S_ISDIR(out->st.st_mode)) return ERROR_PATH_NOT_FOUND;
  } else if (r != ERROR_FILE_NOT_FOUND) {
    return r;
  }
  out->name = std::move(name);
  out->dir = std::move(dir);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::fsd

// DOS attributes and file times of host entries: user.DOSATTRIB, the
// owner write bit as read-only, birth times, and the conversions between
// host times and Win32 file times.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_calls.h"

namespace vaultix::fsd {
namespace {

// Merges two sources into one Win32 view of an entry: the text of one extended attribute and the
// host's own stat data. An entry is addressed by a directory descriptor plus a name or, when the
// name is null, by its own descriptor; the small wrappers hide that choice and return 0 or an
// errno value. Readers parse the stored text and let the host mode add bits to it. Writers that
// update an existing entry read the old text first, because bits and creation time share one value
// and the half not being changed must survive the rewrite.
constexpr const char* kAttribKey = "user.DOSATTRIB";

// The entry's own path through the process's descriptor table: the
// directory descriptor pins the directory, and the last component is the
// entry's name, which the l*xattr calls do not follow.
int StatRef(const HostRef& ref, struct stat* st) {
  int r = ref.name ? Host().fstatat(ref.fd, ref.name, st, AT_SYMLINK_NOFOLLOW) : Host().fstat(ref.fd, st);
  return r == 0 ? 0 : errno;
}

int ChmodRef(const HostRef& ref, mode_t mode) {
  int r = ref.name ? Host().fchmodat(ref.fd, ref.name, mode, AT_SYMLINK_NOFOLLOW) : Host().fchmod(ref.fd, mode);
  return r == 0 ? 0 : errno;
}

// Creates or replaces the attribute in a single try. SetXattr adds the retry for entries whose
// owner lacks write permission.
int RawSetXattr(const HostRef& ref, const char* key, const std::string& value) {
  int r = ref.name ? Host().setxattrat(ref.fd, ref.name, key, value.data(), value.size(), 0)
                   : Host().fsetxattr(ref.fd, key, value.data(), value.size(), 0);
  return r == 0 ? 0 : errno;
}

// Moves p past the digits it takes and stops at the first other character or after maxDigits. From
// "22 c=" it yields 0x22 and leaves p at the space. With no digit it returns false, p unmoved and
// *out zero. A maxDigits above 16 would shift high digits out of the 64-bit value.
bool ParseHex(const char*& p, const char* end, uint64_t* out, int maxDigits) {
  uint64_t v = 0;
  int digits = 0;
  while (p < end && digits < maxDigits) {
    char c = *p;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    v = (v << 4) | static_cast<uint64_t>(d);
    ++p;
    ++digits;
  }
  *out = v;
  return digits > 0;
}

}  // namespace

// ---- user.DOSATTRIB --------------------------------------------------------

bool ParseDosAttrib(const std::string& value, DosAttrib* out) {
  // Text up to the first NUL: Samba's binary forms start with the same text.
  const char* p = value.c_str();
  const char* end = p + std::strlen(p);
  if (end - p < 3 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return false;
  p += 2;
  uint64_t bits = 0;
  // A ninth digit is left unread, so the " c=" test below then fails and only the bits are taken.
  if (!ParseHex(p, end, &bits, 8)) return false;
  DosAttrib a;
  a.bits = static_cast<uint32_t>(bits) & kStoredAttributes;
  // The creation time is optional: if it is missing or has no digits, the bits still count and the
  // parse succeeds.
  if (end - p >= 4 && std::strncmp(p, " c=", 3) == 0) {
    p += 3;
    uint64_t creation = 0;
    if (ParseHex(p, end, &creation, 16)) {
      a.hasCreation = true;
      a.creation = creation;
    }
  }
  *out = a;
  return true;
}

std::string FormatDosAttrib(const DosAttrib& a) {
  // The longest text is 2 + 8 + 3 + 16 characters and the NUL, 30 bytes in all. Bits 0x3 with
  // creation 1 give "0x03 c=0000000000000001", which ParseDosAttrib reads back.
  char text[48];
  if (a.hasCreation) {
    std::snprintf(text, sizeof text, "0x%02X c=%016" PRIX64, a.bits & kStoredAttributes, a.creation);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", a.bits & kStoredAttributes);
  }
  return text;
}

// ---- Extended attributes ---------------------------------------------------

int GetXattr(const HostRef& ref, const char* key, std::string* value) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ref.name ? Host().getxattrat(ref.fd, ref.name, key, buffer.data(), buffer.size())
                         : Host().fgetxattr(ref.fd, key, buffer.data(), buffer.size());
    if (n >= 0) {
      value->assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    // ERANGE means the value is larger than the buffer, which grows from 256 through 1024, 4096
    // and 16384 to 65536 bytes. ERANGE at that last size goes to the caller, so the loop ends.
    if (errno != ERANGE || buffer.size() >= 65536) return errno;
    buffer.resize(buffer.size() * 4);
  }
}

int SetXattr(const HostRef& ref, const char* key, const std::string& value) {
  int err = RawSetXattr(ref, key, value);
  if (err != EACCES) return err;
  // User attributes need write permission on the entry; its owner may lend
  // itself that permission for the moment (a read-only file keeps its
  // hidden bit and alias like any other).
  struct stat st;
  // Lending helps only if the caller owns the entry and its write bit is off; otherwise the first
  // error stands.
  if (StatRef(ref, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & S_IWUSR) != 0) return err;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err;
  if (ChmodRef(ref, (st.st_mode & 07777) | S_IWUSR) != 0) return err;
  err = RawSetXattr(ref, key, value);
  // The old mode comes back whether or not the second write worked, for example 0444 to 0644 and
  // back to 0444. The result returned is that of the write.
  ChmodRef(ref, st.st_mode & 07777);
  return err;
}

int RemoveXattr(const HostRef& ref, const char* key) {
  int r = ref.name ? Host().removexattrat(ref.fd, ref.name, key) : Host().fremovexattr(ref.fd, key);
  return r == 0 ? 0 : errno;
}

// ---- Times -----------------------------------------------------------------

uint64_t FileTimeFromTimespec(const struct timespec& ts) {
  constexpr int64_t kEpochSeconds = static_cast<int64_t>(platform::kFileTimeUnixEpoch / platform::kFileTimeSecond);
  // Times before the file time epoch become 0; without this test the negative sum would wrap to a
  // huge unsigned value.
  if (ts.tv_sec < -kEpochSeconds) return 0;
  return static_cast<uint64_t>(ts.tv_sec + kEpochSeconds) * platform::kFileTimeSecond +
         static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

struct timespec TimespecFromFileTime(uint64_t fileTime) {
  constexpr int64_t kEpochSeconds = static_cast<int64_t>(platform::kFileTimeUnixEpoch / platform::kFileTimeSecond);
  struct timespec ts;
  // Dividing before the signed subtraction keeps tv_nsec non-negative for times before 1970: one
  // 100 ns tick before the Unix epoch gives tv_sec -1 and tv_nsec 999999900.
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(fileTime / platform::kFileTimeSecond) - kEpochSeconds);
  ts.tv_nsec = static_cast<long>((fileTime % platform::kFileTimeSecond) * 100u);
  return ts;
}

namespace {

uint64_t FileTimeFromStatx(const struct statx_timestamp& t) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return FileTimeFromTimespec(ts);
}

}  // namespace

// ---- Status and attributes -------------------------------------------------

namespace {

// The entry's user.DOSATTRIB, for a regular file or directory of a volume
// that keeps it; false when there is none that parses.
bool ReadStoredAttributes(const Volume& v, const HostRef& ref, mode_t mode, DosAttrib* stored) {
  if (!v.xattrs || !(S_ISREG(mode) || S_ISDIR(mode))) return false;
  std::string value;
  return GetXattr(ref, kAttribKey, &value) == 0 && ParseDosAttrib(value, stored);
}

// The attributes reported for stored bits and a host mode.
uint32_t ReportedAttributes(uint32_t bits, mode_t mode) {
  // The host mode only adds bits, it clears none. A directory without owner write is not reported
  // read-only unless its stored bits say so.
  if (S_ISDIR(mode)) bits |= ifs::FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(mode) && (mode & S_IWUSR) == 0) bits |= ifs::FILE_ATTRIBUTE_READONLY;
  return bits;
}

}  // namespace

uint32_t ReadAttributes(const Volume& v, const HostRef& ref, const struct stat& st, uint32_t* attributes) {
  DosAttrib stored;
  const bool hasStored = ReadStoredAttributes(v, ref, st.st_mode, &stored);
  *attributes = ReportedAttributes(hasStored ? stored.bits : 0, st.st_mode);
  return ERROR_SUCCESS;
}

uint32_t ReadStatus(const Volume& v, const HostRef& ref, EntryStatus* out) {
  struct statx sx;
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
  int r = ref.name ? Host().statx(ref.fd, ref.name, AT_SYMLINK_NOFOLLOW, kMask, &sx)
                   : Host().statx(ref.fd, "", AT_EMPTY_PATH, kMask, &sx);
  if (r != 0) return Win32FromErrno(errno);
  EntryStatus s;
  s.mode = sx.stx_mode;
  s.size = sx.stx_size;
  s.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.ino = sx.stx_ino;
  s.accessTime = FileTimeFromStatx(sx.stx_atime);
  s.writeTime = FileTimeFromStatx(sx.stx_mtime);
  DosAttrib stored;
  const bool hasStored = ReadStoredAttributes(v, ref, s.mode, &stored);
  s.attributes = ReportedAttributes(hasStored ? stored.bits : 0, s.mode);
  // A stored creation time wins over the host's birth time. The mask must be checked because statx
  // may leave the birth time out even when asked; the last write time then stands in.
  if (hasStored && stored.hasCreation) {
    s.creationTime = stored.creation;
  } else if (sx.stx_mask & STATX_BTIME) {
    s.creationTime = FileTimeFromStatx(sx.stx_btime);
  } else {
    s.creationTime = s.writeTime;
  }
  *out = s;
  return ERROR_SUCCESS;
}

uint32_t WriteAttributes(const Volume& v, const HostRef& ref, uint32_t attributes) {
  struct stat st;
  if (int err = StatRef(ref, &st)) return Win32FromErrno(err);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  const uint32_t bits = attributes & kStoredAttributes;
  const mode_t mode = st.st_mode & 07777;
  mode_t newMode = mode;
  if (S_ISREG(st.st_mode)) {
    // The two directions are not symmetric: read-only takes write from everyone, 0664 to 0444,
    // while clearing it gives write back to the owner alone, 0444 to 0644. A directory keeps its
    // mode and holds the bit only in the attribute.
    newMode = (bits & ifs::FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  }
  // Make writable before the attribute is written, read-only after.
  if (newMode != mode && (newMode & S_IWUSR)) {
    if (int err = ChmodRef(ref, newMode)) return Win32FromErrno(err);
  }
  if (v.xattrs) {
    DosAttrib a;
    std::string old;
    // Keeps a stored creation time; text that does not parse leaves the fresh value as it was.
    if (GetXattr(ref, kAttribKey, &old) == 0) ParseDosAttrib(old, &a);
    a.bits = bits;
    int err = SetXattr(ref, kAttribKey, FormatDosAttrib(a));
    // A host file system without user attributes is no failure, since the mode still carries
    // read-only for files.
    if (err != 0 && err != ENOTSUP) {
      // Undoes the chmod made before the attribute write. When read-only was being set the mode
      // has not changed yet, and this writes the same mode again.
      if (newMode != mode) ChmodRef(ref, mode);
      return Win32FromErrno(err);
    }
  }
  if (newMode != mode && !(newMode & S_IWUSR)) {
    if (int err = ChmodRef(ref, newMode)) return Win32FromErrno(err);
  }
  return ERROR_SUCCESS;
}

uint32_t WriteNewFileAttributes(const Volume& v, int fd, uint32_t attributes) {
  HostRef ref{fd, nullptr};
  if (v.xattrs) {
    DosAttrib a;
    a.bits = attributes & kStoredAttributes;
    // Comes before the chmod below, since without the write bit the host could refuse the
    // attribute. There is no old text to merge for a new file.
    int err = RawSetXattr(ref, kAttribKey, FormatDosAttrib(a));
    if (err != 0 && err != ENOTSUP) return Win32FromErrno(err);
  }
  if (attributes & ifs::FILE_ATTRIBUTE_READONLY) {
    struct stat st;
    if (Host().fstat(fd, &st) != 0) return Win32FromErrno(errno);
    if (Host().fchmod(fd, st.st_mode & 07777 & ~mode_t{0222}) != 0) return Win32FromErrno(errno);
  }
  return ERROR_SUCCESS;
}

uint32_t WriteCreationTime(const Volume& v, int fd, uint64_t fileTime) {
  if (!v.xattrs) return ERROR_SUCCESS;  // nowhere to keep it: the host's birth time stands
  HostRef ref{fd, nullptr};
  DosAttrib a;
  std::string old;
  if (GetXattr(ref, kAttribKey, &old) == 0) ParseDosAttrib(old, &a);
  a.hasCreation = true;
  a.creation = fileTime;
  // Goes through SetXattr so that a read-only file can take a creation time too.
  int err = SetXattr(ref, kAttribKey, FormatDosAttrib(a));
  if (err != 0 && err != ENOTSUP) return Win32FromErrno(err);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::fsd

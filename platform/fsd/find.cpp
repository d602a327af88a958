// FINDOPEN, FINDNEXT, FINDCLOSE.
//
// FINDOPEN takes the directory's matching names at once from its name
// index (drive name or alias, in case-insensitive drive name order; a last
// element without wildcards names at most one entry, found as every
// request finds it); each entry's attributes, times and size are read when
// it is reported, so what a find returns is the disk as it is then: an
// entry deleted in the meantime is skipped.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/names.h"
#include "platform/ifs/parsed_path.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {
namespace {

constexpr uint32_t kSpecialBits =
    ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_DIRECTORY;

void SplitTime(uint64_t t, uint32_t* out) {
  out[0] = static_cast<uint32_t>(t);
  out[1] = static_cast<uint32_t>(t >> 32);
}

void Fill(const EntryStatus& s, const FoundName& n, ifs::FindData* out) {
  std::memset(out, 0, sizeof *out);
  out->dwFileAttributes = s.attributes;
  SplitTime(s.creationTime, out->ftCreationTime);
  SplitTime(s.accessTime, out->ftLastAccessTime);
  SplitTime(s.writeTime, out->ftLastWriteTime);
  const uint64_t size = S_ISDIR(s.mode) ? 0 : s.size;
  out->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  out->nFileSizeLow = static_cast<uint32_t>(size);
  std::string oem =
      ifs::Utf16ToOem(reinterpret_cast<const uint16_t*>(n.drive.data()), static_cast<uint32_t>(n.drive.size()));
  std::memcpy(out->cFileName, oem.data(), std::min(oem.size(), sizeof out->cFileName - 1));
  std::memcpy(out->cAlternateFileName, n.alias.data(), std::min(n.alias.size(), sizeof out->cAlternateFileName - 1));
}

// The next name that still exists and passes the attribute mask: hidden,
// system and directory entries only when their bits are in it.
uint32_t ReportNext(const Volume& v, FindState& f, ifs::FindData* out) REQUIRES(f.mutex) {
  while (f.next < f.names.size()) {
    const FoundName& n = f.names[f.next++];
    EntryStatus s;
    if (ReadStatus(v, HostRef{f.dir.get(), n.host.c_str()}, &s) != ERROR_SUCCESS) continue;
    if (!S_ISREG(s.mode) && !S_ISDIR(s.mode)) continue;
    if ((s.attributes & kSpecialBits & ~f.mask) != 0) continue;
    Fill(s, n, out);
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_FILES;
}

}  // namespace

uint32_t DoFindOpen(Volume& v, ifs::ioreq* ir) {
  ir->ir_fh = 0;
  auto* out = static_cast<ifs::FindData*>(ir->ir_data);
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  auto find = std::make_shared<FindState>();
  {
    MutexLock names(NamespaceMutex());
    Resolved r;
    if (uint32_t e = ResolvePath(v, ir->ir_ppath, LastElement::kPattern, &r)) return e;
    if (r.isRoot) return ERROR_FILE_NOT_FOUND;  // the root is no entry of any directory
    if (r.pattern) {
      r.target.index->ForEachMember([&](const IndexedEntry& e) {
        if (MatchesPattern(r.name, e.drive) ||
            (!e.alias.empty() && MatchesPattern(r.name, HostNameToUtf16(ifs::OemToUtf8(e.alias))))) {
          find->names.push_back(FoundName{e.host, e.drive, e.alias});
        }
      });
      std::vector<std::pair<std::u16string, size_t>> order;  // folded drive names, computed once
      order.reserve(find->names.size());
      for (size_t i = 0; i < find->names.size(); ++i) order.emplace_back(Fold(find->names[i].drive), i);
      std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : find->names[a.second].host < find->names[b.second].host;
      });
      std::vector<FoundName> sorted;
      sorted.reserve(order.size());
      for (const auto& o : order) sorted.push_back(std::move(find->names[o.second]));
      find->names = std::move(sorted);
    } else if (r.exists && r.target.member) {
      find->names.push_back(FoundName{r.host, r.target.drive, r.target.alias});
    }
    find->dir = std::move(r.dir).Keep();
    if (!find->dir.valid()) return Win32FromErrno(errno);
  }
  find->volumeId = v.id;
  find->mask = ir->ir_attr & 0xFF;
  {
    MutexLock lock(find->mutex);  // not shared yet; taken so that `next` is only ever used under it
    if (ReportNext(v, *find, out) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  }
  uint32_t handle = 0;
  if (uint32_t e = RegisterFind(find, &handle)) return e;
  ir->ir_fh = handle;
  return ERROR_SUCCESS;
}

uint32_t DoFindNext(Volume& v, ifs::ioreq* ir) {
  std::shared_ptr<FindState> find = FindFindState(ir->ir_fh, v.id);
  if (!find) return ERROR_INVALID_HANDLE;
  auto* out = static_cast<ifs::FindData*>(ir->ir_data);
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  MutexLock lock(find->mutex);
  return ReportNext(v, *find, out);
}

uint32_t DoFindClose(Volume& v, ifs::ioreq* ir) { return ReleaseFind(ir->ir_fh, v.id); }

}  // namespace vaultix::fsd

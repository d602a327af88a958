/*
 * Compares the live files a volume protects with the copies its store holds, and names each
 * outcome as a kind with a one-line detail. For a whole volume, the store's entries are gathered
 * first under uppercased DOS paths; the rules then give the folders to walk, the walk gives the
 * live files, and each file is looked up and read against its copy. Copies left unmatched at the
 * end are checked for a live file. A single file takes a shorter way, a direct store lookup, but
 * ends in the same comparison. A file that cannot be read becomes an outcome of its own; the
 * volume check returns an error code only when the store walk or the rules fail.
 */
#include "tools/vaultixd/tree_check.h"

#include <algorithm>
#include <map>
#include <memory>

#include "engine/volumes/config_files.h"
#include "engine/volumes/rules.h"

namespace vaultix::daemon {

using control::Json;
namespace {

std::string CodeText(uint32_t code) { return control::CodeName(code); }

// The entries of a rule image in name order, each with its flags. The
// image comes from the store: every step stays inside it and a walk of
// more steps than its size allows ends (the offsets loop).
void WalkRuleImage(const std::string& image, const std::function<void(const std::string&, uint8_t)>& visit) {
  const auto size = static_cast<uint32_t>(image.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  // Tells whether an entry can be read at this offset. The sum is made in 64 bits so that a large
  // offset cannot wrap back into range, and a zero byte must follow within the image, or reading
  // the name would run past its end.
  auto entryAt = [&](int32_t offset) -> bool {
    if (offset < 0 || static_cast<uint64_t>(offset) + RULE_ENTRY_NAME >= size) return false;
    return std::memchr(bytes + offset + RULE_ENTRY_NAME, 0, size - offset - RULE_ENTRY_NAME) != nullptr;
  };
  // Called only for offsets entryAt has accepted. The bytes are copied out because an entry may
  // start at an unaligned offset.
  auto link = [&](int32_t offset, uint32_t field) {
    int32_t v;
    std::memcpy(&v, bytes + offset + field, 4);
    return v;
  };
  uint64_t steps = size / 10 + 1;
  std::vector<int32_t> stack;
  int32_t at = size == 0 ? RULE_NO_ENTRY : 0;
  while ((at != RULE_NO_ENTRY || !stack.empty()) && steps-- != 0) {
    // Going down, an entry waits on the stack until everything on its BEFORE side has been
    // visited; it is visited when popped, and its AFTER side follows. That gives name order
    // without recursion, however deep the image's links go.
    if (at != RULE_NO_ENTRY) {
      if (!entryAt(at)) return;
      stack.push_back(at);
      at = link(at, RULE_ENTRY_BEFORE);
      continue;
    }
    at = stack.back();
    stack.pop_back();
    visit(std::string(RuleEntryName(bytes + at)), RuleEntryFlags(bytes + at));
    at = link(at, RULE_ENTRY_AFTER);
  }
}

// Reads a machine file in chunks, never more than the size found by the
// walk: the machine's positions are 32-bit, so reading on would start
// again from the front of a larger file.
class LiveReader {
 public:
  // Sharing both read and write lets a file be opened that another program holds open for writing.
  // The caller must see opened() return 0 before calling Next.
  LiveReader(const std::string& dosPath, uint64_t size)
      : handle_(win32::CreateFile(dosPath.c_str(), win32::GENERIC_READ,
                                  win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, win32::OPEN_EXISTING)),
        opened_(handle_ != win32::INVALID_HANDLE_VALUE ? 0 : win32::GetLastError()),
        left_(size),
        chunk_(new char[kEntryChunk]) {}
  ~LiveReader() {
    if (handle_ != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle_);
  }
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;
  uint32_t opened() const { return opened_; }
  // Up to kEntryChunk bytes into *data; empty at the end. 0 or the code.
  uint32_t Next(std::string_view* data) {
    *data = {};
    // A file listed with size 0 ends here without a read.
    if (left_ == 0) return 0;
    win32::DWORD n = 0;
    auto ask = static_cast<win32::DWORD>(std::min<uint64_t>(left_, kEntryChunk));
    if (!win32::ReadFile(handle_, chunk_.get(), ask, &n)) return win32::GetLastError();
    // A read of no bytes means the file is now shorter than its listed size; clearing left_ makes
    // that the end for later calls too.
    left_ = n == 0 ? 0 : left_ - n;
    *data = std::string_view(chunk_.get(), n);
    return 0;
  }

 private:
  // The order of these members matters: opened_ is initialised right after handle_, so
  // GetLastError still holds the open's code, before the buffer is allocated.
  win32::HANDLE handle_;
  uint32_t opened_;
  uint64_t left_;
  std::unique_ptr<char[]> chunk_;
};

// Takes up to `want` bytes from a chunked source into `pending`.
template <typename Source>
uint32_t Fill(Source& source, std::string* pending, size_t want, bool* ended) {
  // The source's chunks need not match `want`, so `pending` can end up longer than asked. An empty
  // chunk is the only sign of the end; on an error the bytes already gathered stay in `pending`.
  while (pending->size() < want && !*ended) {
    std::string_view data;
    if (uint32_t r = source.Next(&data)) return r;
    if (data.empty()) *ended = true;
    pending->append(data);
  }
  return 0;
}

// `folder` must end with a backslash, as names are appended to it directly. `unlisted` may be
// null, and then folders that cannot be listed are passed over.
void WalkFolder(Device& d, const VolumeRecord& v, const std::string& folder, std::vector<LiveFile>* files,
                std::vector<UnlistedFolder>* unlisted, int depth) {
  // Each level adds at least two characters, a letter and a backslash: after the 3 of "C:\", 128
  // levels already make 259.
  if (depth > 130) return;  // deeper than any path of 259 characters
  win32::WIN32_FIND_DATA data{};
  win32::HANDLE find = win32::FindFirstFile((folder + "*.*").c_str(), &data);
  if (find == win32::INVALID_HANDLE_VALUE) {
    uint32_t code = win32::GetLastError();
    // ERROR_FILE_NOT_FOUND only means that nothing matched, so an empty folder is not reported as
    // unlisted.
    if (code != ERROR_FILE_NOT_FOUND && unlisted != nullptr) unlisted->push_back({folder, code});
    return;
  }
  std::vector<std::string> folders;
  do {
    std::string name(data.cFileName, strnlen(data.cFileName, sizeof data.cFileName));
    if (name.empty() || name == "." || name == "..") continue;
    std::string path = folder + name;
    if (data.dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY) {
      // Subfolders are kept for after FindClose, so one search handle is open at a time however
      // deep the tree is.
      folders.push_back(path + "\\");
      continue;
    }
    std::vector<uint32_t> handles;
    if (d.ProtectingVolumes(path, &handles) != 0) continue;
    // The folder list is only a starting point: whether this volume protects a file is asked for
    // each path, which is why excluding rules need no handling in the walk.
    if (std::find(handles.begin(), handles.end(), v.handle) == handles.end()) continue;
    files->push_back({path, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
  } while (win32::FindNextFile(find, &data));
  win32::FindClose(find);
  for (const std::string& f : folders) WalkFolder(d, v, f, files, unlisted, depth + 1);
}

}  // namespace

// Compares whole paths, not folder by folder: "C:\A.TXT" comes before "C:\A\B.TXT" because the dot
// sorts below the backslash. CheckVolumeTree relies on the same uppercased order to tell which
// files a running baseline has passed.
bool WalkOrderBefore(const std::string& a, const std::string& b) {
  return control::UpperAscii(a) < control::UpperAscii(b);
}

uint32_t ProtectedFolders(Device& d, const VolumeRecord& v, std::vector<std::string>* folders) {
  folders->clear();
  std::string image;
  if (uint32_t r = d.ReadEntry(v, "$BACKUP", &image)) return r;
  std::vector<std::string> included;
  WalkRuleImage(image, [&](const std::string& name, uint8_t flags) {
    if (flags & RULE_EXCLUDED) return;
    // Only drive folders such as "C:\DOCS\" give a place to start walking; a rule name of another
    // form adds none.
    if (name.size() < 3 || name[1] != ':' || name.back() != '\\') return;
    included.push_back(control::UpperAscii(name));
  });
  // Sorting puts a folder directly before everything inside it, so comparing with the last one
  // kept is enough. The closing backslash keeps "C:\AB\" from passing as part of "C:\A\", and a
  // duplicate is dropped as its own prefix.
  std::sort(included.begin(), included.end());
  for (const std::string& f : included) {
    // A folder inside one already listed is walked with it.
    if (!folders->empty() && f.rfind(folders->back(), 0) == 0) continue;
    folders->push_back(f);
  }
  return 0;
}

// `files` is emptied first, so it is empty on an error, while `unlisted` is only added to.
uint32_t ProtectedLiveFiles(Device& d, const VolumeRecord& v, std::vector<LiveFile>* files,
                            std::vector<UnlistedFolder>* unlisted) {
  files->clear();
  std::vector<std::string> folders;
  if (uint32_t r = ProtectedFolders(d, v, &folders)) return r;
  for (const std::string& folder : folders) WalkFolder(d, v, folder, files, unlisted, 0);
  std::sort(files->begin(), files->end(),
            [](const LiveFile& a, const LiveFile& b) { return WalkOrderBefore(a.path, b.path); });
  return 0;
}

std::string CompareWithCopy(Device& d, const VolumeRecord& v, const LiveFile& live, const std::string& name,
                            uint32_t attributes, std::string* detail) {
  detail->clear();
  // This test must stay ahead of opening the copy: callers pass an empty name or no attributes for
  // an oversized file that has no copy.
  if (live.size > kLargestCopyableFile) {
    *detail = "the file holds " + std::to_string(live.size) +
              " bytes, more than the 4294967295 a file of the machine can have; it cannot have a whole copy";
    return "not-protectable";
  }
  if (attributes & UPDATE_MARKER) {
    *detail = "the store copy carries the update marker";
    return "marked";
  }
  Device::EntryReader copy(d, v, name);
  if (copy.opened() != 0) {
    *detail = "the store copy cannot be read: " + CodeText(copy.opened());
    return "unreadable";
  }
  LiveReader file(live.path, live.size);
  if (file.opened() != 0) {
    *detail = "the live file cannot be read: " + CodeText(file.opened());
    return "unreadable";
  }
  std::string a, b;
  bool liveEnded = false, copyEnded = false;
  uint64_t offset = 0, liveBytes = 0, copyBytes = 0;
  for (;;) {
    // Both sides are topped up before comparing, since their chunks may differ in length. With a
    // live file of 10 bytes and a copy holding its first 6, 6 bytes match, 4 live bytes remain and
    // the copy has ended, so the result is "size" with 10 against 6.
    if (uint32_t r = Fill(file, &a, kEntryChunk, &liveEnded)) {
      *detail = "the live file cannot be read: " + CodeText(r);
      return "unreadable";
    }
    if (uint32_t r = Fill(copy, &b, kEntryChunk, &copyEnded)) {
      *detail = "the store copy cannot be read: " + CodeText(r);
      return "unreadable";
    }
    size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < common && a[i] == b[i]) ++i;
    if (i < common) {
      *detail = "first difference at offset " + std::to_string(offset + i);
      // A size difference says more than the first differing byte.
      break;
    }
    offset += common;
    a.erase(0, common);
    b.erase(0, common);
    // Empty buffers alone do not prove equality: after a full chunk has matched, neither side may
    // have met its end yet, and another round has to ask.
    if (a.empty() && b.empty() && liveEnded && copyEnded) return "equal";
    if ((a.empty() && liveEnded) || (b.empty() && copyEnded)) break;
  }
  // Different: count what is left of both sides for the sizes.
  liveBytes = offset + a.size();
  // A mismatch leaves the loop before the erase, so the buffers still hold this round's matching
  // bytes and `offset` does not; the sum counts each byte once.
  copyBytes = offset + b.size();
  std::string_view data;
  while (!liveEnded && file.Next(&data) == 0 && !data.empty()) liveBytes += data.size();
  while (!copyEnded && copy.Next(&data) == 0 && !data.empty()) copyBytes += data.size();
  if (liveBytes != copyBytes) {
    *detail = "live " + std::to_string(liveBytes) + " bytes, store copy " + std::to_string(copyBytes) + " bytes";
    return "size";
  }
  return "content";
}

std::string CheckOneFile(Device& d, const VolumeRecord& v, const LiveFile& live, std::string* detail) {
  // Store names have no colon: "C:\DOCS\A.TXT" is looked up as "C\DOCS\A.TXT". The path must have
  // at least two characters, or substr throws.
  std::string name = live.path.substr(0, 1) + live.path.substr(2);
  EntryInfo entry{};
  uint32_t r = d.QueryEntry(v, name, &entry);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) {
    *detail = "the protected file has no store copy";
    // Being too large outranks having no copy, and the comparison then replaces the detail set
    // above.
    return live.size > kLargestCopyableFile ? CompareWithCopy(d, v, live, name, 0, detail) : "missing";
  }
  if (r != 0) {
    *detail = "the store copy cannot be read: " + CodeText(r);
    return "unreadable";
  }
  return CompareWithCopy(d, v, live, name, entry.attributes, detail);
}

// Adds to the report's counts and findings without clearing them, so one report can serve several
// volumes. A return of 0 means the check ran, not that nothing was found; `failed` is set only
// with a nonzero return.
uint32_t CheckVolumeTree(Device& d, const VolumeRecord& v, const BaselineMark& mark, TreeReport* report,
                         std::string* failed, const TreeCheckWatch& watch) {
  // The store side first: its live entries by their DOS paths.
  struct Copy {
    std::string name;
    uint32_t attributes;
    bool matched;
  };
  std::map<std::string, Copy> copies;
  uint32_t r = d.ForEachEntry(v, "*.*", [&](const EntryInfo& e) {
    std::string name = NameOf(e);
    // Names starting with "$", such as the "$BACKUP" rules, and deleted copies have no live file
    // to match.
    if (name.empty() || name[0] == '$' || IsDeletedName(name)) return;
    copies[control::UpperAscii(control::StoreNameToDos(name))] = {name, e.attributes, false};
  });
  if (r != 0) {
    *failed = std::string("walking ") + v.path + " failed";
    return r;
  }
  report->copies += copies.size();
  std::vector<LiveFile> files;
  std::vector<UnlistedFolder> unlisted;
  r = ProtectedLiveFiles(d, v, &files, &unlisted);
  if (r != 0) {
    *failed = std::string("reading the rules of ") + v.path + " failed";
    return r;
  }
  if (watch.listed) watch.listed(files);
  auto add = [&](const std::string& path, const char* kind, const std::string& detail) {
    report->findings.push_back({v.handle, std::string(v.path), path, kind, detail});
  };
  for (const UnlistedFolder& u : unlisted) {
    // A folder whose listing would be longer than the machine's paths:
    // nothing in it can be named, and the engine records such names as it
    // meets them (the names not protectable).
    if (u.code == ERROR_FILENAME_EXCED_RANGE) {
      ++report->foldersTooDeep;
      continue;
    }
    add(u.folder, "unreadable", "the folder cannot be listed: " + CodeText(u.code));
  }
  const std::string lastDone = control::UpperAscii(mark.lastDone);
  for (const LiveFile& live : files) {
    ++report->liveFiles;
    std::string key = control::UpperAscii(live.path);
    auto copy = copies.find(key);
    std::string kind, detail;
    if (copy == copies.end()) {
      // Without a copy, a file counts as pending only while a baseline runs and has not passed it.
      // With lastDone at "C:\DOCS\B.TXT", "C:\DOCS\C.TXT" is pending but "C:\DOCS\A.TXT" is
      // missing; an empty lastDone makes all such files pending.
      bool pending = mark.running && (lastDone.empty() || key > lastDone);
      kind = live.size > kLargestCopyableFile ? CompareWithCopy(d, v, live, "", 0, &detail)
             : pending                        ? "baseline-pending"
                                              : "missing";
      if (kind == "baseline-pending") detail = "the baseline of " + std::string(v.path) + " has not reached it yet";
      if (kind == "missing") detail = "the protected file has no store copy";
    } else {
      // Set whatever the comparison finds, so that the closing loop does not report the same copy
      // again.
      copy->second.matched = true;
      kind = CompareWithCopy(d, v, live, copy->second.name, copy->second.attributes, &detail);
    }
    if (kind == "equal") {
      ++report->equal;
    } else {
      add(live.path, kind.c_str(), detail);
    }
    if (watch.checked) watch.checked(live, kind);
  }
  for (const auto& [key, copy] : copies) {
    // What remains has no listed live file. If the file does exist, it is merely not among the
    // protected ones found, and the copy is reported only when it carries the update marker.
    if (copy.matched) continue;
    std::string live = control::StoreNameToDos(copy.name);
    uint32_t a = win32::GetFileAttributes(live.c_str());
    if (a == win32::INVALID_FILE_ATTRIBUTES) {
      add(live, "missing-live", "the store copy has no live file");
    } else if (copy.attributes & UPDATE_MARKER) {
      add(live, "marked", "the store copy carries the update marker");
    }
  }
  return 0;
}

}  // namespace vaultix::daemon

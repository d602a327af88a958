#include "engine/capture/live_tree.h"

#include "engine/core/kernel_services.h"
#include "engine/volumes/strings.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"

namespace vaultix {
namespace {

constexpr uint32_t kPathBuffer = 260;
// Searches list hidden and system entries and folders with the files.
constexpr uint32_t kSearchMask =
    ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_DIRECTORY;

bool IsDotEntry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// One folder's search, with the room for its entries' paths. Each level
// of the walk takes one from the heap rather than from the stack, so that
// deep trees do not run the thread's stack out.
struct FolderSearch {
  ifs::FindData found;
  char path[kPathBuffer];
};

bool WalkFolder(char* folder, LiveFileVisitor visit, void* context) {
  uint32_t folderLength = StringLength(folder);
  if (folderLength + 3 >= kPathBuffer) return true;
  auto* search = static_cast<FolderSearch*>(MemAllocZero(sizeof(FolderSearch)));
  if (search == nullptr) return true;
  bool goOn = true;
  // Two passes over the folder: its files first, then the folders inside
  // it (one search handle stays open per level of the walk).
  for (int pass = 0; pass < 2 && goOn; ++pass) {
    char pattern[kPathBuffer];
    StringCopy(pattern, folder);
    StringAppend(pattern, "\\*");
    ifs::Ring0Registers first{ifs::R0_FINDFIRSTFILE,
                              0,
                              kSearchMask,
                              reinterpret_cast<uintptr_t>(&search->found),
                              reinterpret_cast<uintptr_t>(pattern),
                              false};
    vmm::IFSMgr_Ring0_FileIO(&first);
    if (first.carry) break;
    uintptr_t handle = first.eax;
    for (bool more = true; more && goOn;) {
      const char* name = search->found.cFileName;
      bool isFolder = (search->found.dwFileAttributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (!IsDotEntry(name) && isFolder == (pass == 1) && folderLength + 1 + StringLength(name) < kPathBuffer) {
        StringCopy(search->path, folder);
        StringAppend(search->path, "\\");
        StringAppend(search->path, name);
        goOn = isFolder ? WalkFolder(search->path, visit, context) : visit(search->path, context);
      }
      ifs::Ring0Registers next{ifs::R0_FINDNEXTFILE, handle, 0, reinterpret_cast<uintptr_t>(&search->found), 0, false};
      vmm::IFSMgr_Ring0_FileIO(&next);
      more = !next.carry;
    }
    ifs::Ring0Registers close{ifs::R0_FINDCLOSEFILE, handle, 0, 0, 0, false};
    vmm::IFSMgr_Ring0_FileIO(&close);
  }
  MemFree(search);
  return goOn;
}

}  // namespace

bool IsLiveFolder(const char* path) {
  ifs::Ring0Registers regs{ifs::R0_FILEATTRIBUTES, 0, 0, 0, reinterpret_cast<uintptr_t>(path), false};
  vmm::IFSMgr_Ring0_FileIO(&regs);
  return !regs.carry && (regs.ecx & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ForEachLiveFileBeneath(const char* folder, LiveFileVisitor visit, void* context) {
  char path[kPathBuffer];
  if (StringLength(folder) >= kPathBuffer) return true;
  StringCopy(path, folder);
  return WalkFolder(path, visit, context);
}

}  // namespace vaultix

// A file's deleted versions as the deleted area names them, shared by the
// daemon and by the command's offline access to a store: "DELETED\" + the
// store name of the live file, and older copies moved aside as that name
// + ";N" (higher N moved aside later). Versions are ordered newest first
// by deletion time (the stamp the provider gives a deleted copy).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/control/paths.h"

namespace vaultix::daemon {

// One deleted copy as found in a store's deleted area.
struct DeletedCopy {
  std::string name;  // the store entry, "DELETED\C\DOCS\A.DOC;2"
  std::string path;  // the live DOS path it was the copy of
  uint64_t size = 0;
  uint64_t stamp = 0;   // the deletion time (file time)
  uint32_t number = 0;  // N of a ";N" name, 0 for the latest one
};

// Fills `copy` (name, path, number) from a deleted-area entry name; false
// for a name outside the area.
inline bool DescribeDeletedName(const std::string& name, DeletedCopy* copy) {
  if (name.size() <= 8 || control::UpperAscii(name.substr(0, 8)) != "DELETED\\") return false;
  std::string live = name.substr(8);
  copy->number = 0;
  size_t semicolon = live.rfind(';');
  if (semicolon != std::string::npos && live.find('\\', semicolon) == std::string::npos) {
    const std::string digits = live.substr(semicolon + 1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      copy->number = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
      live.resize(semicolon);
    }
  }
  copy->name = name;
  copy->path = control::StoreNameToDos(live);
  return true;
}

// Whether `a` is a newer version than `b`: deleted later, or deleted in the
// same second and named later (the unnumbered name, then higher numbers).
inline bool NewerVersion(const DeletedCopy& a, const DeletedCopy& b) {
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  const uint32_t na = a.number == 0 ? UINT32_MAX : a.number, nb = b.number == 0 ? UINT32_MAX : b.number;
  return na > nb;
}

}  // namespace vaultix::daemon

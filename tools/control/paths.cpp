/*
 * Translates paths between the host and the machine's drives by working on their text and on the
 * drive list the caller passes in. HostToDos normalises both sides before comparing them, and
 * changes only the separators in the names below the drive. DosToHost takes the drive's directory
 * as it is given and turns encoded names back through ReadableDrivePath.
 */
#include "tools/control/paths.h"

#include <algorithm>
#include <filesystem>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/names.h"

namespace vaultix::control {

namespace fs = std::filesystem;

bool IsDosPath(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string AbsoluteHostPath(const std::string& path) {
  std::error_code ignored;
  fs::path p = fs::absolute(fs::path(path), ignored).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool HostPathWithin(const std::string& path, const std::string& dir) {
  // The root already ends in its slash, so the test below would look one character too far and
  // turn /etc away.
  if (dir == "/") return !path.empty() && path[0] == '/';
  // The character after the prefix must be a slash: /srv/ab does not lie within /srv/a.
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

std::optional<std::string> HostToDos(const std::vector<HostDrive>& drives, const std::string& hostPath) {
  std::string path = AbsoluteHostPath(hostPath);
  const HostDrive* best = nullptr;
  for (const HostDrive& d : drives) {
    std::string dir = AbsoluteHostPath(d.hostDir);
    // With C at /m and D at /m/d, /m/d/x goes to D; of two equally long directories the first
    // listed stays.
    if (HostPathWithin(path, dir) && (best == nullptr || dir.size() > AbsoluteHostPath(best->hostDir).size())) {
      best = &d;
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string dir = AbsoluteHostPath(best->hostDir);
  // For the directory /m/c, /m/c/DIR/F.TXT leaves /DIR/F.TXT, whose leading slash goes next,
  // giving C:\DIR\F.TXT.
  std::string rest = path.substr(dir == "/" ? 1 : dir.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::string dos = std::string(1, best->letter) + ":\\";
  for (char c : rest) dos.push_back(c == '/' ? '\\' : c);
  return dos;
}

std::optional<std::string> DosToHost(const std::vector<HostDrive>& drives, const std::string& dosPath) {
  if (!IsDosPath(dosPath)) return std::nullopt;
  char letter = UpperAscii(dosPath.substr(0, 1))[0];
  for (const HostDrive& d : drives) {
    if (d.letter != letter) continue;
    std::string path = d.hostDir;
    std::string rest = dosPath.substr(2);
    while (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.erase(0, 1);
    // "C:" and "C:\" both give the drive's directory itself, with no slash added.
    if (!rest.empty()) path += "/";
    // Separators are turned after decoding, because ReadableDrivePath splits at backslashes only.
    for (char c : ReadableDrivePath(rest)) path.push_back(c == '\\' ? '/' : c);
    return path;
  }
  return std::nullopt;
}

std::string ReadableDrivePath(const std::string& drivePath) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(drivePath.find('\\', start), drivePath.size());
    const std::string component = drivePath.substr(start, end - start);
    const std::u16string wide = fsd::HostNameToUtf16(component);
    std::string host;
    // A name that is plain or does not decode is copied unchanged.
    if (!fsd::IsPlainDriveName(wide) && fsd::DecodeDriveName(wide, &host)) {
      out += host;
    } else {
      out += component;
    }
    if (end == drivePath.size()) return out;
    out += '\\';
    start = end + 1;
  }
}

std::string StoreNameToDos(const std::string& storeName) {
  if (storeName.empty()) return storeName;
  return storeName.substr(0, 1) + ":" + storeName.substr(1);
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace vaultix::control

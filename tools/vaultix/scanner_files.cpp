/*
 * Keeps a machine's signature file in its scanner folder and records in the machine's
 * configuration whether it scans. ProvideSignatures passes shipped bytes through CheckSignatures
 * before InstallSignatures puts them in place. DescribeScanner writes the drive, exec path and
 * registry value that ScansAtStart and RecordedScanChoice later look for, so these three have to
 * change together.
 */
#include "tools/vaultix/scanner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "scanner/scanner.h"
#include "scanner/signatures.h"
#include "tools/control/protocol.h"

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScannerKey = "SOFTWARE\\Tarnell\\Probe95";
constexpr const char* kExecPath = "V:\\VMM32.VXD";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string ScannerFolder(const std::string& machine) { return machine + "/" + control::kScannerFolderName; }

std::string SignatureFile(const std::string& machine) {
  return ScannerFolder(machine) + "/" + scanner::SIGNATURE_FILE_NAME;
}

std::string CheckSignatures(const std::string& bytes, uint32_t* count) {
  *count = 0;
  if (bytes.empty()) return "the file is empty";
  // The limit is tested before the size is narrowed to the 32-bit length that the parser takes.
  if (bytes.size() > scanner::MAX_SIGNATURE_FILE_SIZE) {
    return "the file is larger than " + std::to_string(scanner::MAX_SIGNATURE_FILE_SIZE) + " bytes";
  }
  scanner::Database* database = nullptr;
  uint32_t r = scanner::ParseSignatures(bytes.data(), static_cast<uint32_t>(bytes.size()), &database);
  if (r == scanner::ERROR_INVALID_DATA) {
    return "the scanner refuses it: a line breaks the signature format, or it holds no signature";
  }
  if (r != 0) return "the scanner cannot load it (" + control::CodeName(r) + ")";
  *count = database->count;
  // The parsed database serves only to prove that the bytes load and to count them, so it is freed
  // once the count is copied out.
  scanner::FreeDatabase(database);
  return "";
}

std::string InstallSignatures(const std::string& machine, const std::string& bytes) {
  const std::string folder = ScannerFolder(machine);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Errno("cannot make " + folder);
  // mkdir leaves the mode of an existing folder as it was, so the mode is set again here.
  chmod(folder.c_str(), 0700);
  // The temporary file lies beside its target, which keeps the rename within one file system and
  // lets it replace the old file in one step.
  std::string temporary = folder + "/.SIGNS.DAT.XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return Errno("cannot write in " + folder);
  size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from `done`. An interrupted call
  // is repeated; another failure leaves `done` short, which is reported below.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string failure;
  if (done != bytes.size())
    failure = Errno("cannot write " + temporary);
  else if (fsync(fd) != 0)
    failure = Errno("cannot flush " + temporary);
  // The failure text is already composed here, because close and unlink may change errno.
  close(fd);
  if (failure.empty() && rename(temporary.c_str(), SignatureFile(machine).c_str()) != 0) {
    failure = Errno("cannot replace " + SignatureFile(machine));
  }
  if (!failure.empty()) unlink(temporary.c_str());
  return failure;
}

std::string ProvideSignatures(const std::string& machine, const std::string& modules) {
  const std::string file = SignatureFile(machine);
  // Presence alone decides: an existing file is not parsed again, only its mode and the folder's
  // are set.
  if (access(file.c_str(), F_OK) == 0) {
    chmod(ScannerFolder(machine).c_str(), 0700);
    if (chmod(file.c_str(), 0600) != 0) return Errno("cannot make " + file + " the owner's alone");
    return "";
  }
  const std::string shipped = modules + "/" + scanner::SIGNATURE_FILE_NAME;
  std::ifstream in(shipped, std::ios::binary);
  if (!in) return "the scanner's signature file " + shipped + " is not found";
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  uint32_t count = 0;
  if (std::string problem = CheckSignatures(bytes, &count); !problem.empty()) return shipped + ": " + problem;
  return InstallSignatures(machine, bytes);
}

void DescribeScanner(platform::MachineConfig* config, const std::string& machine, bool scan) {
  // The drive is added even when `scan` is false. Without it RecordedScanChoice would take the
  // machine for one with no recorded choice and answer nullopt instead of false.
  config->drives.push_back({kScannerDrive, ScannerFolder(machine)});
  if (!scan) return;
  config->execPath = kExecPath;
  config->registry.push_back({kScannerKey, {{"DAT", std::string(1, kScannerDrive) + ":\\"}}});
}

bool ScansAtStart(const platform::MachineConfig& config) {
  // Both parts are needed: an exec path without the DAT value, or the value without the path,
  // counts as not scanning.
  return !config.execPath.empty() && platform::FindRegistryValue(config, kScannerKey, "DAT") != nullptr;
}

std::optional<bool> RecordedScanChoice(const std::string& machine) {
  platform::MachineConfig config;
  platform::MachineConfigFailure error;
  if (platform::LoadMachineConfigFile(machine + "/" + platform::kMachineIniName, &config, &error) != 0)
    return std::nullopt;
  if (platform::FindDrive(config, kScannerDrive) == nullptr) return std::nullopt;
  return ScansAtStart(config);
}

}  // namespace vaultix::cli

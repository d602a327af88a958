/*
 * Unpacks the engine's list of files held back by the scanner and puts a signature name to each,
 * for a JSON answer and for log lines. A device control call fills a flat buffer, which becomes a
 * HeldBackRecord; for each entry the namer then reads the live file through the caller's reader
 * and matches it against the signature file. Names once found are kept by sequence number, so the
 * JSON and the log can share one namer. The log also keeps the last sequence number it has dealt
 * with, so that each poll carries on from the one before.
 */
#include "tools/vaultixd/held_back.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/capture/held_back_files.h"
#include "engine/control/engine_stats.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "scanner/signatures.h"

namespace vaultix::daemon {
namespace {

using control::Json;

uint32_t DwordAt(const win32::FlatBuffer& b, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(b.data()) + offset, 4);
  return v;
}

// Unix seconds of a Win32 file time (0 for none).
int64_t UnixOf(uint64_t fileTime) {
  // File times count 100 ns ticks from 1601, which is 11644473600 seconds before 1970:
  // 116444736010000000 gives 11644473601 - 11644473600 = 1. Fractions of a second are dropped.
  return fileTime == 0 ? 0 : static_cast<int64_t>(fileTime / 10000000ull) - 11644473600ll;
}

// The name of the first signature of the file `signatures` found in
// `content`, or "".
std::string MatchSignature(const std::string& signatures, const std::string& content) {
  if (signatures.empty() || signatures.size() > scanner::MAX_SIGNATURE_FILE_SIZE) return "";
  scanner::Database* database = nullptr;
  if (scanner::ParseSignatures(signatures.data(), static_cast<uint32_t>(signatures.size()), &database) != 0) return "";
  std::string name;
  // One window over the whole file: the signature at the lowest position.
  const uint32_t length = content.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(content.size());
  // MatchWindow answers the signature's order plus one, which leaves 0 for no match: an answer of
  // 3 looks up order 2.
  if (uint32_t found = scanner::MatchWindow(database, reinterpret_cast<const uint8_t*>(content.data()), length)) {
    if (const scanner::Signature* s = scanner::SignatureByOrder(database, found - 1)) name = s->name;
  }
  // The name was copied into a string of its own, so it outlives the database.
  scanner::FreeDatabase(database);
  return name;
}

}  // namespace

uint32_t ReadLiveForNaming(const std::string& dosPath, std::string* content) {
  content->clear();
  win32::HANDLE h = win32::CreateFile(dosPath.c_str(), win32::GENERIC_READ,
                                      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, win32::OPEN_EXISTING);
  if (h == win32::INVALID_HANDLE_VALUE) return win32::GetLastError();
  win32::DWORD high = 0;
  win32::DWORD size = win32::GetFileSize(h, &high);
  uint32_t r = 0;
  // `size` is only the low half of the length: a file of 4 GiB and 10 bytes has size 10 and high
  // 1, so both must be checked.
  if (high != 0 || size > kMaxNamedFileSize) {
    r = 223;  // ERROR_FILE_TOO_LARGE
  } else {
    content->resize(size);
    win32::DWORD done = 0;
    // ReadFile may deliver less than asked, so each round goes on behind the bytes already read.
    while (done < size) {
      win32::DWORD n = 0;
      if (!win32::ReadFile(h, content->data() + done, size - done, &n)) {
        r = win32::GetLastError();
        break;
      }
      if (n == 0) break;  // shorter than it was
      done += n;
    }
    // A file that shrank is cut to what was read; after an error no partial content is left.
    content->resize(r == 0 ? done : 0);
  }
  win32::CloseHandle(h);
  return r;
}

uint32_t ReadHeldBack(const ControlCall& control, uint32_t after, HeldBackRecord* record) {
  *record = HeldBackRecord{};
  win32::FlatBuffer in(4), out(HELD_BACK_HEADER + HELD_BACK_RING * HELD_BACK_RECORD_SIZE);
  if (!in || !out) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(in.data(), &after, 4);
  if (uint32_t r = control(CONTROL_HELD_BACK_FILES, in.address(), 4, out.address(), out.size())) return r;
  record->last = DwordAt(out, 0);
  record->oldest = DwordAt(out, 4);
  record->heldNow = DwordAt(out, 12);
  record->count = DwordAt(out, 16);
  record->scanning = DwordAt(out, 20) != 0;
  uint32_t written = DwordAt(out, 8);
  // The buffer has room for HELD_BACK_RING records, so a larger written count is not followed past
  // its end.
  for (uint32_t i = 0; i < written && i < HELD_BACK_RING; ++i) {
    HeldBackFile f{};
    std::memcpy(&f, static_cast<const uint8_t*>(out.data()) + HELD_BACK_HEADER + i * HELD_BACK_RECORD_SIZE, sizeof f);
    // The path is taken as a C string below and needs a terminator within the array.
    f.path[sizeof f.path - 1] = 0;
    // The time comes as two halves, low one first: 0x89ABCDEF and 0x01234567 make
    // 0x0123456789ABCDEF.
    record->files.push_back({f.sequence, uint64_t{f.flagged[0]} | (uint64_t{f.flagged[1]} << 32), f.path});
  }
  return 0;
}

std::string SignatureFileOf(const std::string& machineDir) {
  return machineDir + "/" + control::kScannerFolderName + "/" + scanner::SIGNATURE_FILE_NAME;
}

std::string SignatureNamer::NameOf(const HeldBackEntry& entry, const LiveReader& read) {
  if (auto it = known_.find(entry.sequence); it != known_.end()) return it->second;
  // Read again for each name not yet known, so a replaced signature file takes effect without a
  // restart. An empty result is not remembered, and the file is tried again at the next call.
  std::ifstream in(signatureFile_, std::ios::binary);
  std::string signatures(std::istreambuf_iterator<char>(in), {});
  std::string content;
  if (signatures.empty() || read(entry.path, &content) != 0) return "";
  std::string name = MatchSignature(signatures, content);
  if (!name.empty()) {
    // Bounded: the engine keeps HELD_BACK_RING entries, older ones go.
    while (known_.size() >= 4 * HELD_BACK_RING) known_.erase(known_.begin());
    known_[entry.sequence] = name;
  }
  return name;
}

Json HeldBackJson(const HeldBackRecord& record, SignatureNamer* namer, const LiveReader& read) {
  Json files = Json::array();
  for (const HeldBackEntry& e : record.files) {
    std::string signature = namer->NameOf(e, read);
    files.push_back({{"path", e.path},
                     {"flaggedUnix", UnixOf(e.flagged)},
                     {"signature", signature.empty() ? Json(nullptr) : Json(signature)}});
  }
  // "count" is the number held now; record.count also includes entries since released.
  return {{"scanning", record.scanning}, {"count", record.heldNow}, {"files", files}};
}

void HeldBackLog::Poll(const ControlCall& control, SignatureNamer* namer, const LiveReader& read,
                       const std::function<void(const std::string&)>& log) {
  if (!log) return;
  for (int round = 0; round < 16; ++round) {  // HELD_BACK_RING entries per call
    HeldBackRecord record;
    // seen_ is unchanged after a failure, so the next poll asks for the same entries again.
    if (ReadHeldBack(control, seen_, &record) != 0) return;
    // With seen_ 10 and oldest 15, the entries 11 to 14 are gone: 15 - 10 - 1 = 4.
    if (record.oldest > seen_ + 1 && record.last > seen_) {
      log(std::to_string(record.oldest - seen_ - 1) +
          " files held back by the scanner were lost before they could be logged");
    }
    if (record.files.empty()) {
      // Entries released before they were read need no line.
      if (record.last > seen_) seen_ = record.last;
      return;
    }
    for (const HeldBackEntry& e : record.files) {
      std::string signature = namer->NameOf(e, read);
      log("held back by the scanner: " + e.path + (signature.empty() ? "" : " (signature " + signature + ")") +
          "; it gets no store copy while the scanner flags it");
      // Moves on whether or not a signature was found, so a file that cannot be named is still
      // logged just once.
      seen_ = e.sequence;
    }
  }
}

}  // namespace vaultix::daemon

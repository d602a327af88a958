// The files the virus scanner holds back, as the daemon tells them: the
// engine's record (engine/capture/held_back_files.h, read with the vendor
// control code CONTROL_HELD_BACK_FILES) with, for each file, the name of
// the signature found in it, which the daemon learns by matching the live
// file against the machine's signature file with the scanner's own
// signature engine (the engine's scan answers only "flagged").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/control/protocol.h"

namespace vaultix::daemon {

struct HeldBackEntry {
  uint32_t sequence = 0;
  uint64_t flagged = 0;  // file time of the first flagging
  std::string path;      // the engine's DOS path
};

struct HeldBackRecord {
  uint32_t last = 0;                 // sequence number of the newest entry
  uint32_t oldest = 0;               // of the oldest entry the engine keeps
  uint32_t heldNow = 0;              // entries the engine holds back now
  uint32_t count = 0;                // entries recorded since the engine's load
  bool scanning = false;             // the scanner checks files before they are copied
  std::vector<HeldBackEntry> files;  // not released, oldest first
};

// A device control call: code, input and output flat addresses and sizes;
// answers 0 or the Win32 code.
using ControlCall =
    std::function<uint32_t(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize)>;
// Reads a live file of the machine whole: 0 or the Win32 code.
using LiveReader = std::function<uint32_t(const std::string& dosPath, std::string* content)>;

// Reads a live file whole through the machine's file API, refusing (223,
// ERROR_FILE_TOO_LARGE) one larger than kMaxNamedFileSize: naming a
// signature is not worth holding a huge file in memory.
constexpr uint32_t kMaxNamedFileSize = 64u << 20;
uint32_t ReadLiveForNaming(const std::string& dosPath, std::string* content);

// The entries newer than `after` (0: every file held back now).
uint32_t ReadHeldBack(const ControlCall& control, uint32_t after, HeldBackRecord* record);

// Names the signature a flagged file holds, with the signature file of the
// machine folder's scanner folder. Remembers the name of each entry once
// found, so a file is read once.
class SignatureNamer {
 public:
  explicit SignatureNamer(std::string signatureFile) : signatureFile_(std::move(signatureFile)) {}
  // The signature's name, "" when it cannot be told (the file is gone or
  // unreadable, the signature file does not parse, or no signature matches
  // now).
  std::string NameOf(const HeldBackEntry& entry, const LiveReader& read);

 private:
  std::string signatureFile_;
  std::map<uint32_t, std::string> known_;  // by sequence number
};

// The signature file of a machine folder.
std::string SignatureFileOf(const std::string& machineDir);

// "heldBack" for status and verify: {"scanning", "count", "files": [{"path",
// "flaggedUnix", "signature"}]}.
control::Json HeldBackJson(const HeldBackRecord& record, SignatureNamer* namer, const LiveReader& read);

// Writes each newly held-back file to `log` once ("held back by the
// scanner: PATH (signature NAME); it gets no store copy"), and the gap when
// the engine's ring lost some before they were read.
class HeldBackLog {
 public:
  void Poll(const ControlCall& control, SignatureNamer* namer, const LiveReader& read,
            const std::function<void(const std::string&)>& log);

 private:
  uint32_t seen_ = 0;
};

}  // namespace vaultix::daemon

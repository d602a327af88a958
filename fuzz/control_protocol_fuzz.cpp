// Fuzzes the daemon's handling of request lines: the bytes of an input are
// split into lines, and each line goes through what a connection does with
// it (Server::Answer: the line's limits, the parse, the request's checks)
// into the daemon's agent, which performs it on the loaded driver of a
// temporary machine.
//
// Checked, beyond what the sanitizers see: every answer is an object with
// a boolean "ok"; a refusal carries a numeric "code" with its "name",
// "message" and "detail" strings; and the answer's line (FormatLine) is
// one line that the protocol's own parser takes back.
//
// The machine: drive C: on a temporary host folder holding the driver and
// both providers, a directory store C:\VAULT (protecting DOC files under
// C:\DOCS\) with one stored and one deleted copy. No staging drive, so a
// restore only ever writes on drive C:. Between inputs every volume is
// detached, every exclusion an input added is removed, protection is
// switched back on and the drive's files are rewritten.
// In a line, the word HANDLE stands for the handle of the input's latest
// attach. VAULTIX_FUZZ_TRACE=1 prints each line and its answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "tools/control/protocol.h"
#include "tools/vaultixd/agent_thread.h"
#include "tools/vaultixd/server.h"

namespace {

using namespace vaultix;
using control::Json;

class ServedMachine {
 public:
  static ServedMachine& Get() {
    static ServedMachine* machine = new ServedMachine();  // lives until the process ends
    return *machine;
  }

  Json Answer(std::string_view line) {
    bool shutdown = false;
    return server_->Answer(line, &shutdown);
  }

  // Undoes what an input did.
  void Reset(const std::vector<std::string>& exclusions) {
    Json list = Answer(R"({"op":"list"})");
    if (!list.value("ok", false)) fuzzing::Fail("listing the volumes failed");
    for (const Json& v : list["volumes"]) {
      Json r = Answer(control::FormatLine({{"op", "detach"}, {"handle", v["handle"]}}));
      if (!r.value("ok", false)) fuzzing::Fail("an attached volume could not be detached", r.value("code", 0u));
    }
    for (const std::string& path : exclusions) {
      Answer(control::FormatLine({{"op", "exclude-remove"}, {"path", path}}));
    }
    if (!Answer(R"({"op":"enable","state":"on"})").value("ok", false))
      fuzzing::Fail("protection cannot be switched on");
    WriteDrive();
  }

 private:
  ServedMachine() {
    const char* base = std::getenv("TMPDIR");
    std::string parent = fuzzing::fs::is_directory("/dev/shm") ? "/dev/shm" : (base != nullptr ? base : "/tmp");
    std::string pattern = parent + "/vaultix_fuzz_daemon_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) fuzzing::Fail("no temporary folder");
    folder_ = buffer.data();
    static std::string removeAtExit;
    removeAtExit = folder_;
    std::atexit([] {
      std::error_code ignored;
      fuzzing::fs::remove_all(removeAtExit, ignored);
    });
    hostC_ = folder_ + "/c";
    const std::string modules = VAULTIX_FUZZ_MODULE_DIR;
    fuzzing::fs::create_directories(hostC_ + "/VAULTIX");
    for (const char* m : {"VAULTIX.VXD", "VXDir95.VXD", "VXVol95.VXD"}) {
      std::error_code error;
      fuzzing::fs::copy_file(modules + "/" + m, hostC_ + "/VAULTIX/" + m, fuzzing::fs::copy_options::overwrite_existing,
                             error);
      if (error) fuzzing::Fail("a module is not built; build the fuzz preset's modules first");
    }
    platform::MachineConfig config;
    config.drives.push_back({'C', hostC_});
    config.registry.push_back(
        {"System\\CurrentControlSet\\Services\\VxD\\Vaultix", {{"StaticVxD", "C:\\VAULTIX\\VAULTIX.VXD"}}});
    std::ofstream(folder_ + "/" + platform::kMachineIniName, std::ios::binary) << platform::FormatMachineIni(config);
    WriteDrive();
    platform::Failure error;
    if (machine_.Start(folder_, &error) != 0) {
      std::fprintf(stderr, "%s\n", error.text.c_str());
      fuzzing::Fail("the machine does not start");
    }
    daemon::AgentSetup setup;
    setup.machineDir = folder_;
    setup.drives.push_back({'C', hostC_});
    agent_ = std::make_unique<daemon::Agent>(setup);
    std::string why;
    if (!agent_->Start(&why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      fuzzing::Fail("the agent does not open the driver");
    }
    server_ = std::make_unique<daemon::Server>(
        agent_.get(), [](const std::string&) {}, [] {});
  }

  void WriteDrive() {
    for (const auto& entry : fuzzing::fs::directory_iterator(hostC_)) {
      if (entry.path().filename() == "VAULTIX") continue;
      std::error_code ignored;
      fuzzing::fs::permissions(entry.path(), fuzzing::fs::perms::owner_all, fuzzing::fs::perm_options::add, ignored);
      fuzzing::fs::remove_all(entry.path(), ignored);
    }
    fuzzing::WriteHostFile(hostC_ + "/DOCS/A.DOC", "live content");
    uint32_t settings[5] = {0x100, 10, 0, 60, 0};
    fuzzing::WriteHostFile(hostC_ + "/VAULT/$CFG",
                           std::string(reinterpret_cast<const char*>(settings), sizeof settings));
    fuzzing::WriteHostFile(hostC_ + "/VAULT/$TYPES", fuzzing::OneRuleImage("DOC", 0));
    fuzzing::WriteHostFile(hostC_ + "/VAULT/$BACKUP", fuzzing::OneRuleImage("C:\\DOCS\\", 0));
    fuzzing::WriteHostFile(hostC_ + "/VAULT/C/DOCS/A.DOC", "stored content");
    fuzzing::WriteHostFile(hostC_ + "/VAULT/DELETED/C/DOCS/A.DOC", "deleted content");
  }

  std::string folder_;
  std::string hostC_;
  platform::Machine machine_;
  std::unique_ptr<daemon::Agent> agent_;
  std::unique_ptr<daemon::Server> server_;
};

void CheckAnswer(const Json& answer) {
  if (!answer.is_object()) fuzzing::Fail("an answer is no object");
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) fuzzing::Fail("an answer has no boolean \"ok\"");
  if (!ok->get<bool>()) {
    auto code = answer.find("code");
    if (code == answer.end() || !code->is_number_unsigned()) fuzzing::Fail("a refusal has no code");
    for (const char* key : {"name", "message", "detail"}) {
      auto text = answer.find(key);
      if (text == answer.end() || !text->is_string()) fuzzing::Fail("a refusal lacks a text", code->get<uint32_t>());
    }
  }
  const std::string line = control::FormatLine(answer);
  if (line.find('\n') != line.size() - 1) fuzzing::Fail("an answer is not one line");
  Json back;
  std::string error;
  if (!control::ParseObject(std::string_view(line).substr(0, line.size() - 1), &back, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    fuzzing::Fail("an answer's line does not parse back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServedMachine& m = ServedMachine::Get();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> exclusions;
  std::string handle;  // of the latest attach
  for (int lines = 0; !input.empty() && lines < 16; ++lines) {
    size_t end = input.find('\n');
    std::string line(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    // Volume handles differ from run to run: the word HANDLE in a line
    // stands for the handle that the input's latest attach was given.
    for (size_t at; !handle.empty() && (at = line.find("HANDLE")) != std::string::npos;) line.replace(at, 6, handle);
    Json answer = m.Answer(line);
    if (fuzzing::Tracing()) {
      std::fprintf(stderr, "%.*s\n  -> %s", static_cast<int>(std::min<size_t>(line.size(), 300)), line.data(),
                   control::FormatLine(answer).c_str());
    }
    CheckAnswer(answer);
    // An exclusion that was added is taken away again after the input.
    Json request;
    std::string ignored;
    if (answer.value("ok", false) && control::ParseRequest(line, &request, &ignored)) {
      auto path = answer.find("path");
      if (request["op"] == "exclude-add" && path != answer.end() && path->is_string()) exclusions.push_back(*path);
      if (request["op"] == "attach" && answer["handle"].is_number_unsigned())
        handle = std::to_string(answer["handle"].get<uint32_t>());
    }
  }
  m.Reset(exclusions);
  return 0;
}

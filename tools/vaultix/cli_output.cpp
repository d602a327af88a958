#include "tools/vaultix/cli_output.h"

#include <iostream>

namespace vaultix::cli {

using control::Json;

Json ErrorObject(uint32_t code, const std::string& detail, FailureKind kind) {
  Json error{
      {"code", code}, {"name", control::CodeName(code)}, {"message", control::CodeMessage(code)}, {"detail", detail}};
  if (kind == FailureKind::kUsage) error["usage"] = true;
  if (kind == FailureKind::kUnreachable) error["unreachable"] = true;
  return error;
}

Json ErrorOfAnswer(const Json& answer) {
  uint32_t code = answer.value("code", 0u);
  std::string detail = answer.value("detail", std::string());
  return ErrorObject(code, detail.empty() ? "refused" : detail, FailureKind::kRefused);
}

std::string ErrorLine(const Json& error) {
  std::string detail = error.value("detail", std::string());
  const std::string name = error.value("name", std::string());
  const std::string message = error.value("message", std::string());
  // A detail that already names the code (a daemon's text quoting the
  // engine's answer) is not followed by the same name again.
  if (!name.empty() && detail.find(name) != std::string::npos) return detail;
  if (error.value("usage", false) || error.value("unreachable", false)) return detail;
  return detail + " (" + name + ": " + message + ")";
}

Json FailedAnswer(const Json& error) { return {{"ok", false}, {"error", error}}; }

void PrintJson(const Json& j) { std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n"; }

int ReportFailure(const Json& error, bool json) {
  if (json) {
    PrintJson(FailedAnswer(error));
  } else {
    std::cerr << "vaultix: " << ErrorLine(error) << "\n";
  }
  if (error.value("usage", false)) return kExitUsage;
  if (error.value("unreachable", false)) return kExitUnreachable;
  return kExitRefused;
}

}  // namespace vaultix::cli

// Threads for tests that make things happen at once: every thread is
// started before any of them runs its work, all are joined, and what went
// wrong on any of them comes back to the test's thread to be checked.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vaultix::testing {

// What the threads of one run found wrong; Add may be called from any of
// them at once.
class ThreadFailures {
 public:
  void Add(const std::string& what);
  std::vector<std::string> All() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
};

// Runs body(t, failures) for t = 0 .. count - 1, each on a thread of its
// own; the threads start their bodies together, once all of them are
// running. Answers when every thread is joined, with what they added to
// `failures`, each as "thread t: what", in the order they were added.
std::vector<std::string> RunConcurrently(int count, const std::function<void(int t, ThreadFailures& failures)>& body);

}  // namespace vaultix::testing

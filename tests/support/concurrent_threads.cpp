#include "tests/support/concurrent_threads.h"

#include <latch>
#include <thread>

namespace vaultix::testing {
void ThreadFailures::Add(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(what);
}

std::vector<std::string> ThreadFailures::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::vector<std::string> RunConcurrently(int count, const std::function<void(int t, ThreadFailures& failures)>& body) {
  ThreadFailures all;
  std::latch start(count);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      ThreadFailures mine;
      start.arrive_and_wait();
      body(t, mine);
      for (const std::string& what : mine.All()) all.Add("thread " + std::to_string(t) + ": " + what);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return all.All();
}

}  // namespace vaultix::testing

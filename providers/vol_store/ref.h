// A shared owner of the provider's records (stores and handles) without
// the standard library's shared_ptr: that one brings polymorphic control
// blocks whose vtables, built here without run-time type information, would
// be merged with the program's own. A record counts its owners itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace vaultix::volstore {

// Base of a counted record; the record is deleted with its last owner.
struct Counted {
  std::atomic<uint32_t> owners{0};
};

template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes ownership of a new record (refs 0 -> 1); null stays empty.
  explicit Ref(T* fresh) : p_(fresh) { Acquire(); }
  Ref(const Ref& other) : p_(other.p_) { Acquire(); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { reset(); }

  // A new record, or an empty Ref when there is no memory for it.
  static Ref Make() { return Ref(new (std::nothrow) T); }

  void reset() {
    T* p = std::exchange(p_, nullptr);
    if (p != nullptr && p->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void Acquire() {
    if (p_ != nullptr) p_->owners.fetch_add(1, std::memory_order_relaxed);
  }
  T* p_ = nullptr;
};

}  // namespace vaultix::volstore

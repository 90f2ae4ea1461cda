#pragma once

#include <mutex>
#include <utility>

namespace kelo {

/// Data shared between threads that can only be reached with its lock held: `lock()` returns
/// a handle that holds the mutex for as long as it lives and is the one way to the data.
template <typename Data>
class Guarded {
 public:
  /// The data, with the lock held until the handle goes.
  class Access {
   public:
    Data& operator*() const { return *data_; }
    Data* operator->() const { return data_; }

   private:
    friend class Guarded;
    Access(std::mutex& mutex, Data& data) : lock_(mutex), data_(&data) {}

    std::unique_lock<std::mutex> lock_;
    Data* data_;
  };

  Guarded() = default;
  explicit Guarded(Data data) : data_(std::move(data)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Access lock() { return Access(mutex_, data_); }

 private:
  std::mutex mutex_;
  Data data_{};
};

}  // namespace kelo

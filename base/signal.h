// A wake-up signal with room for one pending wake-up: notify() never blocks,
// and a wake-up already pending absorbs further ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tamsell {

class OneSlot {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  // Waits until woken, stopped or the time is up. Returns true when a wake-up
  // was taken (it is consumed), false on time-out or stop.
  template <typename Rep, typename Period>
  bool waitFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    bool woke = cv_.wait_for(lock, st, d, [&] { return pending_; });
    if (woke) pending_ = false;
    return woke;
  }

  // Takes a pending wake-up without waiting.
  bool take() {
    std::lock_guard lock(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace tamsell

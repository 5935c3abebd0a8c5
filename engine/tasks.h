// Short background tasks an engine starts and must not outlive: sending a
// world's details after an upload or download. Finished tasks are reaped as
// new ones start; wait() joins every one that is still running.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tamsell::engine {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void start(std::function<void()> task) {
    std::list<Task> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
          done.splice(done.end(), tasks_, it++);
        } else {
          ++it;
        }
      }
      auto flag = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{std::jthread([task = std::move(task), flag] {
                              task();
                              flag->store(true);
                            }),
                            flag});
    }
    // `done` joins its finished threads here, outside the lock.
  }

  // Joins every task started so far.
  void wait() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    all.clear();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tamsell::engine

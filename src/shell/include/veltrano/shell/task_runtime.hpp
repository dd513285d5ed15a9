// The commands' async runtime on plain threads: a fixed set of workers and a
// blocking pool that grows while its threads wait. No thread exists before
// the first task is handed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "veltrano/backend/platform.hpp"

namespace veltrano::shell {

class ThreadTaskRuntime final : public backend::TaskRuntime {
 public:
  struct Limits {
    std::size_t workers = 0;  // 0: the available parallelism, at least 2
    std::size_t max_blocking = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };

  ThreadTaskRuntime();
  explicit ThreadTaskRuntime(Limits limits);
  // Waits until every task handed over has run, also those that tasks hand
  // over meanwhile.
  ~ThreadTaskRuntime() override;

  void spawn(Task task) override;
  void spawn_blocking(Task task) override;

 private:
  class Pool;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace veltrano::shell

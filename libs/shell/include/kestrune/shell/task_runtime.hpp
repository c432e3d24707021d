#pragma once
// A small asynchronous task runtime on std::thread: detached tasks, and blocking workers
// whose result a task waits for through a join handle.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "kestrune/shell/shell.hpp"

namespace kestrune::shell {

namespace detail {
std::string describe_failure(std::exception_ptr e);
}

// The outcome of a blocking worker: its value, or a text saying how it failed.
template <class T>
class JoinHandle {
  static_assert(!std::is_void_v<T>, "a blocking worker gives a value");

 public:
  explicit JoinHandle(std::future<T> f) : f_(std::move(f)) {}
  // Waits without a time limit.
  base::Result<T, std::string> join() {
    using R = base::Result<T, std::string>;
    try {
      return R(f_.get());
    } catch (...) {
      return R::failure(detail::describe_failure(std::current_exception()));
    }
  }

 private:
  std::future<T> f_;
};

class TaskRuntime {
 public:
  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs the task detached on a runtime thread of its own, so a task that waits keeps no
  // other task waiting. A task that throws ends alone; its failure goes to the error stream.
  // Throws std::system_error when no thread can be started.
  void spawn(std::function<void()> task);

  // Runs a blocking closure on a new worker thread; the handle gives its value or the
  // failure ("task panicked: ..."). Throws std::system_error ("cannot spawn blocking worker
  // thread") when no thread can be started.
  template <class F>
  auto spawn_blocking(F&& fn) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    std::packaged_task<T()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    start_worker([t = std::make_shared<std::packaged_task<T()>>(std::move(task))] { (*t)(); });
    return JoinHandle<T>(std::move(fut));
  }

 private:
  void start_worker(std::function<void()> body);
};

// The process's runtime, created on first use.
TaskRuntime& async_runtime();

}  // namespace kestrune::shell

/*
 * Runs work off the calling thread on detached threads and turns failures into readable text.
 * spawn catches anything its task throws and prints describe_failure's text to stderr, reading a
 * broken promise as cancellation. start_worker rethrows a thread-creation failure with its error
 * code and a clearer message, and async_runtime returns one process-wide instance that is never
 * destroyed.
 */
#include "kestrune/shell/task_runtime.hpp"

#include <cstdio>
#include <system_error>

namespace kestrune::shell {

namespace detail {
std::string describe_failure(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::future_error& f) {
    // A broken promise means the task's promise was destroyed before being set.
    if (f.code() == std::future_errc::broken_promise) return "task was cancelled";
    return std::string("task panicked: ") + f.what();
  } catch (const std::exception& x) {
    return std::string("task panicked: ") + x.what();
  } catch (...) {
    return "task panicked";
  }
  return "task panicked";
}
}  // namespace detail

void TaskRuntime::spawn(std::function<void()> task) {
  std::thread([t = std::move(task)] {
    try {
      t();
    } catch (...) {
      std::fprintf(stderr, "%s\n", detail::describe_failure(std::current_exception()).c_str());
    }
  }).detach();
}

void TaskRuntime::start_worker(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot spawn blocking worker thread");
  }
}

TaskRuntime& async_runtime() {
  static TaskRuntime* runtime = new TaskRuntime();  // lives until the process ends
  return *runtime;
}

}  // namespace kestrune::shell

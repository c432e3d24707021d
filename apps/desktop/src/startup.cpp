// Start-up: the shell's settings, the manifest on its own thread, then the event loop.
#include "kestrune/desktop/startup.hpp"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "kestrune/desktop/app_state.hpp"
#include "kestrune/desktop/commands.hpp"
#include "kestrune/desktop/manifest.hpp"
#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/shell.hpp"

namespace kestrune::desktop {

namespace {

// 8 MiB, which the startup test reads back as 8388608 from inside the builder's thread.
constexpr std::size_t kManifestStack = 8u * 1024u * 1024u;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Shared with manifest_thread through a pointer; the thread writes manifest or failed, and
// run_with reads them only after pthread_join, which orders those accesses.
struct ManifestJob {
  const ManifestBuilder* build = nullptr;
  shell::PageAssetTable assets;
  std::optional<shell::AppManifest> manifest;
  bool failed = false;
};

void* manifest_thread(void* arg) {
  auto* job = static_cast<ManifestJob*>(arg);
  // Linux keeps 15 bytes of a thread name.
  std::string name = "generated " + lower(kShellName) + " context creation";
  // Linux keeps only 15 bytes of a thread name; with the shell name "Kestrune Shell" the name
  // becomes "generated kestr".
  name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
  try {
    job->manifest = (*job->build)(std::move(job->assets));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

void run_with(const ManifestBuilder& build_manifest) {
  shell::Builder builder;
  builder.plugin(std::make_shared<shell::DialogPlugin>());
  builder.setup(setup_app);
  builder.invoke_handler(dispatch_command);

  ManifestJob job;
  job.build = &build_manifest;
  job.assets = page_asset_table();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  // The thread is joined at once; it exists only to give the builder the larger stack.
  int err = pthread_create(&thread, &attr, manifest_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal_exit(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  err = pthread_join(thread, nullptr);
  if (err != 0) fatal_exit(std::strerror(err));
  // A missing manifest counts as a failure as well, and both end in one fatal line.
  if (job.failed || !job.manifest) {
    fatal_exit(std::string("the generated ") + kShellName + " `Context` panicked during creation");
  }

  auto app = builder.build(std::move(*job.manifest));
  if (!app) fatal_exit("error while running " + lower(kShellName) + " application: " + app.error());
  int code = app.value()->run();
  // Closing the window ends the program; the engine and hotkey threads are not stopped.
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers, so buffered output is flushed just before
  // it.
  std::_Exit(code);
}

void run() { run_with(ManifestBuilder(build_app_manifest)); }

}  // namespace kestrune::desktop

// The reply to a catalog sync: how many songs were written, where, and which configured
// audio folders are missing.
#include <string>
#include <utility>

#include "kestrune/core/catalog/catalog_sync.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {

std::string sync_report_message(const SyncReport& report) {
  std::string message = "已生成总歌单 " + std::to_string(report.count) + " 首\n" +
                        path_to_text(report.catalog_path);
  if (!report.missing_dirs.empty()) {
    message += "\n\n以下总目录不存在，请检查应用配置 config.catalog.json：";
    for (const auto& dir : report.missing_dirs) message += "\n  - " + path_to_text(dir);
  }
  return message;
}

Result<ShowResponse> ShowController::run_catalog_sync() {
  auto report = generate_master_catalog(paths);
  if (!report) return std::move(report).error();
  // The workbook is written; a failing status text still fails the operation.
  return with_status(sync_report_message(report.value()));
}

}  // namespace kestrune::core

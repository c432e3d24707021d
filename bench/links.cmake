# Benchmarks that need more than the core: one line each.
if(TARGET shell_startup_bench)
  target_link_libraries(shell_startup_bench PRIVATE kestrune_shell)
endif()
if(TARGET hotkey_bench)
  target_link_libraries(hotkey_bench PRIVATE kestrune_pedal kestrune_hotkeys_xtest)
endif()
if(TARGET desktop_bench)
  target_link_libraries(desktop_bench PRIVATE kestrune_desktop kestrune_hotkeys_xtest)
endif()
# Start to page loaded against a bare WebKitGTK window of our own.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(BENCH_WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
if(TARGET PkgConfig::BENCH_WEBKIT AND TARGET kestrune)
  add_executable(bare_window_anchor ${CMAKE_CURRENT_SOURCE_DIR}/bare_window_anchor.cpp)
  target_link_libraries(bare_window_anchor PRIVATE PkgConfig::BENCH_WEBKIT)
  add_executable(startup_vs_bare_window ${CMAKE_CURRENT_SOURCE_DIR}/startup_vs_bare_window.cpp)
  target_link_libraries(startup_vs_bare_window PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(startup_vs_bare_window PRIVATE
    KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTRUNE_BIN="$<TARGET_FILE:kestrune>"
    ANCHOR_BIN="$<TARGET_FILE:bare_window_anchor>")
  add_dependencies(startup_vs_bare_window kestrune bare_window_anchor)
endif()

# Benchmarks that need more than the core: one line each.
if(TARGET shell_startup_bench)
  target_link_libraries(shell_startup_bench PRIVATE kestrune_shell)
endif()
if(TARGET hotkey_bench)
  target_link_libraries(hotkey_bench PRIVATE kestrune_pedal kestrune_hotkeys_xtest)
endif()

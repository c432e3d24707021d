# The desktop tests drive the dispatcher through a shell core without a window; they need the
# shell's private header and the toolkit's include paths. The test targets exist only after
# the directory is read, so the settings are applied at its end.
pkg_check_modules(DESKTOP_WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
function(kestrune_desktop_test_settings)
  file(GLOB tests ${CMAKE_CURRENT_SOURCE_DIR}/../tests/desktop_*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    if(TARGET ${name})
      target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libs/shell/src)
      target_link_libraries(${name} PRIVATE GTest::gmock)
      if(TARGET PkgConfig::DESKTOP_WEBKIT)
        target_link_libraries(${name} PRIVATE PkgConfig::DESKTOP_WEBKIT)
      endif()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL kestrune_desktop_test_settings)

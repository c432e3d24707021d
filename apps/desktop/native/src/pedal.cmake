# The pedal's tests send real keys through XTEST; the test targets are defined after this file
# is read, so link the sender once the directory is done.
if(TARGET kestrune_hotkeys_xtest)
  function(kestrune_pedal_link_tests)
    file(GLOB tests ${CMAKE_CURRENT_SOURCE_DIR}/../tests/hotkey_*_test.cpp)
    foreach(src IN LISTS tests)
      get_filename_component(name ${src} NAME_WE)
      if(TARGET ${name})
        target_link_libraries(${name} PRIVATE kestrune_hotkeys_xtest)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL kestrune_pedal_link_tests)
endif()

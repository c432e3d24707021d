# The application manifest, the icons, the permission data and the page asset table.
# Included from apps/desktop/native/CMakeLists.txt.
if(NOT TARGET kestrune_shell OR NOT TARGET kestrune-asset-pack)
  message(WARNING "kestrune_shell or kestrune-asset-pack missing: no application manifest")
  return()
endif()

# The page: apps/desktop/src/{index.html,main.js}, or the placeholder until both exist.
# The glob makes a build notice when the page files appear or go.
set(KESTRUNE_PAGE_DIR ${CMAKE_SOURCE_DIR}/apps/desktop/src CACHE PATH "Folder of the control page files")
file(GLOB _kestrune_page_files CONFIGURE_DEPENDS ${KESTRUNE_PAGE_DIR}/*)
if(EXISTS ${KESTRUNE_PAGE_DIR}/index.html AND EXISTS ${KESTRUNE_PAGE_DIR}/main.js)
  set(KESTRUNE_PAGE_SOURCE_DIR ${KESTRUNE_PAGE_DIR})
else()
  set(KESTRUNE_PAGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/placeholder)
  message(STATUS "Page files missing: the asset table holds the placeholder page")
endif()

set(KESTRUNE_PAGE_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp)
add_custom_command(
  OUTPUT ${KESTRUNE_PAGE_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND kestrune-asset-pack ${KESTRUNE_PAGE_ASSETS_CPP}
          /index.html=${KESTRUNE_PAGE_SOURCE_DIR}/index.html
          /main.js=${KESTRUNE_PAGE_SOURCE_DIR}/main.js
  DEPENDS kestrune-asset-pack ${KESTRUNE_PAGE_SOURCE_DIR}/index.html
          ${KESTRUNE_PAGE_SOURCE_DIR}/main.js
  COMMENT "Compressing the page assets"
  VERBATIM)

file(GLOB KESTRUNE_MANIFEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(kestrune_manifest STATIC ${KESTRUNE_MANIFEST_SOURCES} ${KESTRUNE_PAGE_ASSETS_CPP})
target_include_directories(kestrune_manifest PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrune_manifest PUBLIC kestrune_shell)

# Tests, label "desktop"; none needs a window.
find_package(ZLIB REQUIRED)
file(GLOB KESTRUNE_MANIFEST_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/manifest_tests/*_test.cpp)
kestrune_add_tests(LABEL desktop SOURCES ${KESTRUNE_MANIFEST_TESTS}
                   LIBS kestrune_manifest ZLIB::ZLIB)
foreach(src IN LISTS KESTRUNE_MANIFEST_TESTS)
  get_filename_component(name ${src} NAME_WE)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_PAGE_SOURCE_DIR="${KESTRUNE_PAGE_SOURCE_DIR}"
    KESTRUNE_NATIVE_DIR="${CMAKE_CURRENT_LIST_DIR}")
endforeach()

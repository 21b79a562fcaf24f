# What `cmake --install` puts under the prefix, and the names other projects
# use: the libraries and the module with their headers, the builder library,
# the kdsearch tool, a CMake package (find_package(kdsearch), imported targets
# kdsearch::...) and a pkg-config file. The installed tree is relocatable:
# binaries find their libraries relative to themselves ($ORIGIN), the package
# files locate the prefix from their own place. Two components: runtime (the
# shared libraries, the module and the tool) and development (the rest).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KV_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/kdsearch" CACHE STRING
    "Where the search module kdtreesearcher.so is installed, relative to the prefix")
set(KV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kdsearch")
set(KV_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(KV_INSTALL_HEADERDIR "${CMAKE_INSTALL_INCLUDEDIR}/kdsearch")

# The path from one folder under the prefix to another, which holds wherever
# the prefix moves; "." for the same folder.
function(kv_relative_path out from to)
  file(RELATIVE_PATH path "/prefix/${from}" "/prefix/${to}")
  string(REGEX REPLACE "/$" "" path "${path}")
  if(path STREQUAL "")
    set(path ".")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The RPATH entry that leads from an installed binary's folder to the library
# folder.
function(kv_origin_rpath out fromDir)
  kv_relative_path(path "${fromDir}" "${CMAKE_INSTALL_LIBDIR}")
  if(path STREQUAL ".")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${path}" PARENT_SCOPE)
  endif()
endfunction()

kv_origin_rpath(kvLibraryRpath "${CMAKE_INSTALL_LIBDIR}")
kv_origin_rpath(kvModuleRpath "${KV_INSTALL_MODULEDIR}")
kv_origin_rpath(kvToolRpath "${CMAKE_INSTALL_BINDIR}")

set(kvLibraries kv qltamsel_res kvcall kdtools)
set_target_properties(${kvLibraries} PROPERTIES INSTALL_RPATH "${kvLibraryRpath}")
set_target_properties(kdtreesearcher PROPERTIES INSTALL_RPATH "${kvModuleRpath}")
# kvHost.hpp, included by every C++ host program, needs C++17.
target_compile_features(kvhost INTERFACE cxx_std_17)
target_compile_features(kdtools INTERFACE cxx_std_17)

set(kvInstalled ${kvLibraries} kvhost)
if(TARGET kdsearch)
  # The installed tool loads the module installed with it by default: found
  # from the tool's own folder, so that the prefix can move.
  kv_relative_path(kvToolToModule "${CMAKE_INSTALL_BINDIR}" "${KV_INSTALL_MODULEDIR}/kdtreesearcher.so")
  target_compile_definitions(kdsearch PRIVATE KDSEARCH_INSTALLED_MODULE="${kvToolToModule}")
  set_target_properties(kdsearch PROPERTIES INSTALL_RPATH "${kvToolRpath}")
  list(APPEND kvInstalled kdsearch)
endif()

# A project that adds this one with add_subdirectory uses the same names as
# one that finds the installed package.
foreach(target IN LISTS kvInstalled ITEMS kdtreesearcher)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_executable(kdsearch::${target} ALIAS ${target})
  else()
    add_library(kdsearch::${target} ALIAS ${target})
  endif()
endforeach()

install(TARGETS ${kvInstalled} EXPORT kdsearchTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  INCLUDES DESTINATION ${KV_INSTALL_HEADERDIR})
# The module is a plug-in, not a library to link: it has a folder of its own.
install(TARGETS kdtreesearcher EXPORT kdsearchTargets
  LIBRARY DESTINATION ${KV_INSTALL_MODULEDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/ DESTINATION ${KV_INSTALL_HEADERDIR}
  COMPONENT development)
# The builder library's headers (those of the tool live in tools/kdsearch).
file(GLOB kvToolsHeaders CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.hpp)
install(FILES ${kvToolsHeaders} DESTINATION ${KV_INSTALL_HEADERDIR} COMPONENT development)

install(EXPORT kdsearchTargets NAMESPACE kdsearch:: DESTINATION ${KV_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kdsearchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kdsearchConfig.cmake
  INSTALL_DESTINATION ${KV_INSTALL_CMAKEDIR}
  PATH_VARS KV_INSTALL_MODULEDIR KV_INSTALL_HEADERDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kdsearchConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kdsearchConfig.cmake ${PROJECT_BINARY_DIR}/kdsearchConfigVersion.cmake
  DESTINATION ${KV_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own folder.
kv_relative_path(kvPkgconfigToPrefix "${KV_INSTALL_PKGCONFIGDIR}" "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kdsearch.pc.in ${PROJECT_BINARY_DIR}/kdsearch.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kdsearch.pc DESTINATION ${KV_INSTALL_PKGCONFIGDIR}
  COMPONENT development)

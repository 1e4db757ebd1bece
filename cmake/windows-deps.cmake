# The libraries of the Windows build, cross-built by scripts/setup-windows
# into one prefix, under the same target names that the Linux build gets
# from its packages, so that no subsystem's CMakeLists tells them apart.
set(SORVEL_WINDOWS_PREFIX "" CACHE PATH "Where scripts/setup-windows installed the cross-built libraries")
if(NOT EXISTS "${SORVEL_WINDOWS_PREFIX}/lib/libre2.a")
  message(FATAL_ERROR "No cross-built libraries in '${SORVEL_WINDOWS_PREFIX}': run scripts/setup-windows")
endif()
set(_inc ${SORVEL_WINDOWS_PREFIX}/include)
set(_lib ${SORVEL_WINDOWS_PREFIX}/lib)
# GoogleTest is found through its own package files there.
list(APPEND CMAKE_FIND_ROOT_PATH ${SORVEL_WINDOWS_PREFIX})

# Newer file-information classes (FILE_ID_INFO) and a static program that
# needs no DLL beyond the system's.
add_compile_definitions(_WIN32_WINNT=0x0A000002 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
add_link_options(-static)

enable_language(RC)
find_package(Threads REQUIRED)

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_inc}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_inc})

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_inc}
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

add_library(PkgConfig::RE2 STATIC IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION ${_lib}/libre2.a
  INTERFACE_INCLUDE_DIRECTORIES ${_inc} INTERFACE_LINK_LIBRARIES Threads::Threads)

add_library(PkgConfig::LIBZIP STATIC IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES IMPORTED_LOCATION ${_lib}/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${_inc} INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
  INTERFACE_LINK_LIBRARIES "/usr/x86_64-w64-mingw32/lib/libz.a;bcrypt;advapi32")

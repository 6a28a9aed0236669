# Every third-party dependency comes from Debian 12's packages and is found here once,
# as imported targets the library and the programs link against.

# wxWidgets: the library and the service use base and net; the client adds core.
function(palvane_wx_target target)
  if(TARGET ${target})
    return()
  endif()
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(${target} INTERFACE ${wxWidgets_DEFINITIONS})
  target_compile_options(${target} INTERFACE ${wxWidgets_CXX_FLAGS})
  target_link_libraries(${target} INTERFACE ${wxWidgets_LIBRARIES})
endfunction()
palvane_wx_target(palvane::wxbase base net)
# GTK 3 windows of the client.
palvane_wx_target(palvane::wxcore core base net)

find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# libsmbclient: files on network shares (UNC paths).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SMBCLIENT REQUIRED IMPORTED_TARGET smbclient)
# GTK 3 itself, under the client's wxWidgets windows: where a control must be asked what the
# toolkit is about to do with it (the text the command window takes, the port field's text, the
# list's own search).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

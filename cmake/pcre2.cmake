# PCRE2 (8-bit code units): morvex-cat's --grep. Debian's libpcre2-dev, for
# the ARM build libpcre2-dev:armhf, linked statically there as zlib is.
# Multiarch keeps pcre2.h in /usr/include, shared with the host and outside
# the toolchain's find root: only that one header is taken from there.
if(CMAKE_CROSSCOMPILING)
  find_library(MORVEX_PCRE2_LIBRARY NAMES libpcre2-8.a pcre2-8)
  find_path(MORVEX_PCRE2_SHARED_H pcre2.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(MORVEX_PCRE2_SHARED_H)
    set(pcre2_headers ${CMAKE_BINARY_DIR}/pcre2-headers)
    file(COPY ${MORVEX_PCRE2_SHARED_H}/pcre2.h DESTINATION ${pcre2_headers})
    set(MORVEX_PCRE2_INCLUDE_DIR ${pcre2_headers})
  endif()
else()
  find_library(MORVEX_PCRE2_LIBRARY NAMES pcre2-8)
  find_path(MORVEX_PCRE2_INCLUDE_DIR pcre2.h)
endif()
if(NOT MORVEX_PCRE2_LIBRARY OR NOT MORVEX_PCRE2_INCLUDE_DIR)
  message(FATAL_ERROR "PCRE2 not found: install libpcre2-dev (libpcre2-dev:armhf for the ARM build); scripts/install-deps.sh does")
endif()
add_library(morvex_pcre2 INTERFACE)
target_include_directories(morvex_pcre2 INTERFACE ${MORVEX_PCRE2_INCLUDE_DIR})
target_link_libraries(morvex_pcre2 INTERFACE ${MORVEX_PCRE2_LIBRARY})
target_compile_definitions(morvex_pcre2 INTERFACE PCRE2_CODE_UNIT_WIDTH=8 $<$<BOOL:${CMAKE_CROSSCOMPILING}>:PCRE2_STATIC>)

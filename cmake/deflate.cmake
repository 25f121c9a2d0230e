# libdeflate: the compression child's codec (files/deflate.cpp). As for
# zlib, the ARM build links it statically, and its one header, which
# multiarch shares with the host in /usr/include, is copied out of there so
# that the rest of /usr/include does not shadow the target's headers.
if(CMAKE_CROSSCOMPILING)
  find_library(MORVEX_LIBDEFLATE_LIBRARY NAMES libdeflate.a deflate
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/arm-linux-gnueabihf)
  find_path(MORVEX_SHARED_LIBDEFLATE_H libdeflate.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(MORVEX_SHARED_LIBDEFLATE_H)
    set(libdeflate_headers ${CMAKE_BINARY_DIR}/libdeflate-headers)
    file(COPY ${MORVEX_SHARED_LIBDEFLATE_H}/libdeflate.h DESTINATION ${libdeflate_headers})
    set(MORVEX_LIBDEFLATE_INCLUDE_DIR ${libdeflate_headers})
  endif()
else()
  find_library(MORVEX_LIBDEFLATE_LIBRARY NAMES libdeflate.a deflate)
  find_path(MORVEX_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
endif()
if(NOT MORVEX_LIBDEFLATE_LIBRARY OR NOT MORVEX_LIBDEFLATE_INCLUDE_DIR)
  message(FATAL_ERROR "libdeflate not found: install libdeflate-dev (libdeflate-dev:armhf for the ARM build), "
                      "or run scripts/install-deps.sh")
endif()
add_library(morvex_libdeflate INTERFACE)
target_include_directories(morvex_libdeflate INTERFACE ${MORVEX_LIBDEFLATE_INCLUDE_DIR})
target_link_libraries(morvex_libdeflate INTERFACE ${MORVEX_LIBDEFLATE_LIBRARY})

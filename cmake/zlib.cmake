# zlib: the daemon compresses its backups with it, and the tools and tests
# read them back.
# The ARM build links zlib statically so that the daemon and the tool run
# wherever the emulator or the device finds no libz of the target's own.
if(CMAKE_CROSSCOMPILING)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB QUIET)
if(NOT ZLIB_FOUND AND CMAKE_CROSSCOMPILING)
  # Multiarch puts the target's libz below /usr/lib/<triplet> but shares the
  # headers with the host in /usr/include, outside the toolchain's find root.
  # Only the two zlib headers are taken from there: the rest of /usr/include
  # is the host's libc and must not shadow the target's.
  find_path(MORVEX_SHARED_ZLIB_H zlib.h PATHS /usr/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(MORVEX_SHARED_ZLIB_H AND EXISTS ${MORVEX_SHARED_ZLIB_H}/zconf.h)
    set(zlib_headers ${CMAKE_BINARY_DIR}/zlib-headers)
    file(COPY ${MORVEX_SHARED_ZLIB_H}/zlib.h ${MORVEX_SHARED_ZLIB_H}/zconf.h
         DESTINATION ${zlib_headers})
    set(ZLIB_INCLUDE_DIR ${zlib_headers} CACHE PATH "zlib headers for the target" FORCE)
  endif()
endif()
find_package(ZLIB REQUIRED)

# Cross build for the 32-bit ARM devices, run here under user-mode qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
# Static binaries: this qemu-arm crashes starting threads in dynamically
# linked programs, and static ones need no ARM loader at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# GCC notes at every std::vector of a 64-bit type that the argument passing
# of such types changed in GCC 7.1. Everything here is built by one
# compiler, so the note concerns nothing, and it buries real messages.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

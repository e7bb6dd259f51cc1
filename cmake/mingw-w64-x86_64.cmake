# Cross-builds for 64-bit Windows with LLVM: Clang 19 and LLD 19, against
# Debian's mingw-w64 headers and import libraries and mingw-w64's C++
# library (libstdc++, posix thread model: GoogleTest needs std::mutex and
# friends). Stands alone, so that a vendor's project can keep a copy.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER llvm-windres-19)
set(CMAKE_AR llvm-ar-19)
set(CMAKE_RANLIB llvm-ranlib-19)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The mingw-w64 tree is Debian's, under /usr, named rather than found:
# without a sysroot, Clang finds it through x86_64-w64-mingw32-gcc on the
# PATH, a link that update-alternatives makes (no package holds it), and
# whose choice of thread model would choose the C++ headers compiled in.
set(CMAKE_CXX_FLAGS_INIT "--sysroot=/usr")
set(CMAKE_C_FLAGS_INIT "--sysroot=/usr")

# LLD links. Every executable carries its own C++ and GCC runtime: nothing
# from the build machine has to travel with it. Clang, unlike mingw-w64's
# GCC, does not add winpthread for the posix thread model by itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "--sysroot=/usr -fuse-ld=lld -static -static-libgcc -static-libstdc++ -pthread")

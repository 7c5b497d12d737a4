# Cross compilation with Debian's cross compilers against the multiarch
# libraries of the target (the -dev packages installed as PKG:ARCH, which put
# their files under /usr/lib/<triplet> and /usr/include/<triplet>). Included
# by the per-architecture toolchain files, which set QV_TRIPLET and
# QV_PROCESSOR first. No sysroot: the multiarch paths are the target's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QV_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_TRIPLET})

set(CMAKE_C_COMPILER /usr/bin/${QV_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/${QV_TRIPLET}-g++)
set(CMAKE_AR /usr/bin/${QV_TRIPLET}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${QV_TRIPLET}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${QV_TRIPLET}-strip CACHE FILEPATH "")

# Release as Debian builds its own packages: -O2 gives a smaller program
# than CMake's -O3 for the boards' small flash and caches. No debug info.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# pkg-config wrapper that only sees the target's .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${QV_TRIPLET}-pkg-config CACHE FILEPATH "")

# Libraries, headers and package configurations of the target only; programs
# (ccache, python3) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${QV_TRIPLET} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs (ctest, try_run) run under the user-mode emulator. The
# target's dynamic loader and libraries are in the multiarch paths of this
# machine, so no -L prefix is needed.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${QV_QEMU})

# libarchive linked statically: the program reads and writes gzip tars
# alone, while Debian's shared libarchive loads every format's libraries
# (libxml2 and ICU's 30 MB of data among them), which the boards' bundles
# would then carry (packaging/make-bundle). The archive pulls in only the
# objects the program calls; of their libraries only zlib remains. The
# test programs write pax archives too, whose objects reach the rest of the
# archive's own libraries (its pkg-config --static list): those are linked
# only where something uses them, by the runtime files the shared
# libarchive13 brings (no -dev package of each needed).
set(LibArchive_LIBRARY /usr/lib/${QV_TRIPLET}/libarchive.a CACHE FILEPATH "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES
    "-lz -Wl,--push-state,--as-needed -l:libnettle.so.8 -l:libacl.so.1 -l:liblzma.so.5 -l:libzstd.so.1 -l:liblz4.so.1 -l:libbz2.so.1.0 -l:libxml2.so.2 -Wl,--pop-state"
    CACHE STRING "" FORCE)

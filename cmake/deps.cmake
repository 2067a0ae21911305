# External libraries: libgcrypt (+ libgpg-error), nlohmann-json, GoogleTest.
add_library(orv_ext INTERFACE)

# libgcrypt 1.11 and libgpg-error 1.51 (ML-KEM-768, sntrup761) come from the
# prefix scripts/deps.sh fills, under the user's cache, never from the
# system (Debian 12's 1.10 lacks both): a build without it would lose the
# post-quantum key exchanges, so it stops instead.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(ORV_DEPS_PREFIX "$ENV{XDG_CACHE_HOME}/orvik-agent/deps")
else()
  set(ORV_DEPS_PREFIX "$ENV{HOME}/.cache/orvik-agent/deps")
endif()
if(WIN32)
  set(orv_gcrypt_dir "${ORV_DEPS_PREFIX}/mingw/usr/x86_64-w64-mingw32")
else()
  set(orv_gcrypt_dir "${ORV_DEPS_PREFIX}/host-1.11.0-nojent")  # as deps_prefix.sh names it
endif()
foreach(f include/gcrypt.h include/gpg-error.h lib/libgcrypt.a lib/libgpg-error.a)
  if(NOT EXISTS "${orv_gcrypt_dir}/${f}")
    message(FATAL_ERROR "libgcrypt 1.11 is missing: ${orv_gcrypt_dir}/${f} not found (run scripts/deps.sh)")
  endif()
endforeach()
# Both are static archives; the paths go in directly, not through
# find_library, whose cached result would outlive a change of the prefix.
target_include_directories(orv_ext SYSTEM BEFORE INTERFACE "${orv_gcrypt_dir}/include")
if(WIN32)
  target_link_libraries(orv_ext INTERFACE "${orv_gcrypt_dir}/lib/libgcrypt.a"
    "${orv_gcrypt_dir}/lib/libgpg-error.a"
    ws2_32 iphlpapi advapi32 shell32 user32 userenv wtsapi32 ole32 ntdll)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(orv_ext INTERFACE "${orv_gcrypt_dir}/lib/libgcrypt.a"
    "${orv_gcrypt_dir}/lib/libgpg-error.a" Threads::Threads)
endif()

# nlohmann-json is header only; expose just its folder so that the cross build
# does not see the host's system headers.
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json3-dev is missing (run scripts/deps.sh)")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/extinc)
file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/extinc/nlohmann SYMBOLIC)
target_include_directories(orv_ext SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/extinc)
target_include_directories(orv_ext INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)

if(ORVIK_BUILD_TESTS)
  if(WIN32)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    add_library(orv_gtest INTERFACE)
    target_link_libraries(orv_gtest INTERFACE gmock_main gmock gtest)
  else()
    find_package(GTest REQUIRED)
    add_library(orv_gtest INTERFACE)
    target_link_libraries(orv_gtest INTERFACE GTest::gmock_main GTest::gmock GTest::gtest)
  endif()
endif()

function(orv_static_exe target)
  # In C++23 mode mingw's libstdc++ 12 declares std::type_info::operator==
  # inline, and its static archive (tinfo.o) defines it too: where the compiler
  # keeps a call out of line (at -Os too, e.g. in agent.cpp), the link fails
  # with "multiple definition of std::type_info::operator==". Both are the same
  # function. GNU ld has no way to accept one symbol twice, only all of them,
  # and only this link needs it: the Windows programs, linked statically.
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -s -Wl,--gc-sections
    -Wl,--allow-multiple-definition)
endfunction()

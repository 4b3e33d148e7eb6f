# Shared build rules: warnings, sanitizers, and helpers that every folder uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
add_compile_definitions(
  MELVANE_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  MELVANE_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  MELVANE_VERSION_RELEASE=${PROJECT_VERSION_PATCH}
  MELVANE_VERSION_BUILD=${PROJECT_VERSION_TWEAK})

if(MELVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MELVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(MELVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MELVANE_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# melvane_library(NAME SOURCES ... DEPS ...): the static library of one folder.
# A folder without sources yet becomes an interface library, so that dependents still configure.
function(melvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# melvane_folder_library(NAME DEPS ...): the library of the calling folder from all its *.cpp files.
function(melvane_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  melvane_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()

# melvane_folder_tests(NAME DEPS ... [PROPERTIES ...]): one test executable from all *_test.cpp
# files of the folder.
function(melvane_folder_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(sources)
    melvane_test(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# melvane_folder_fuzzers(DEPS ...): one libFuzzer target per fuzz_*.cpp file of the folder.
function(melvane_folder_fuzzers)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(target ${src} NAME_WE)
    melvane_fuzzer(${target} SOURCES ${src} DEPS ${ARG_DEPS})
  endforeach()
endfunction()

# melvane_folder_benchmarks(DEPS ...): one benchmark executable per bench_*.cpp file of the folder.
function(melvane_folder_benchmarks)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(target ${src} NAME_WE)
    melvane_benchmark(${target} SOURCES ${src} DEPS ${ARG_DEPS})
  endforeach()
endfunction()

# melvane_test(NAME SOURCES ... DEPS ... [PROPERTIES ...]): a GoogleTest executable registered
# with CTest; PROPERTIES are further test properties of every test in it.
function(melvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MELVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MELVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${ARG_PROPERTIES})
endfunction()

# melvane_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark executable (not run by CTest).
function(melvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    MELVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MELVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# melvane_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target (clang, MELVANE_FUZZ=ON).
function(melvane_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

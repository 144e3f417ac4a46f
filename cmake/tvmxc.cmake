# Build helpers shared by every folder.

# a dropped result of a [[nodiscard]] call is an error; (void) marks one dropped on purpose
set(TVMXC_WARNINGS -Wall -Wextra -Werror=unused-result)
set(TVMXC_SAN_FLAGS "")
if(TVMXC_LIBFUZZER AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TVMXC_LIBFUZZER needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
endif()
if(TVMXC_LIBFUZZER AND TVMXC_TSAN)
  message(FATAL_ERROR "TVMXC_LIBFUZZER runs under AddressSanitizer, not ThreadSanitizer")
endif()
if(TVMXC_SANITIZE OR TVMXC_LIBFUZZER)
  set(TVMXC_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(TVMXC_TSAN)
  set(TVMXC_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
add_compile_options(${TVMXC_WARNINGS} ${TVMXC_SAN_FLAGS})
add_link_options(${TVMXC_SAN_FLAGS})
# Programs are position independent (PIE), as the libraries' objects are.
include(CheckPIESupported)
check_pie_supported()
# The builds without sanitizers are hardened: the stack protector, the C library's checked
# calls where the optimiser sees the sizes (-O1 or more: not in Debug), and relocations made
# read-only at start.
if(NOT TVMXC_SAN_FLAGS AND NOT TVMXC_LIBFUZZER)
  add_compile_options(-fstack-protector-strong)
  set(flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} $ENV{CPPFLAGS}")
  if(flags MATCHES "_FORTIFY_SOURCE")
    # the packager's own level stands
  elseif(flags MATCHES "(^| )-O[1-9sgz]")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  else()
    set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
    add_compile_options($<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro,-z,now)
endif()
# lld for clang and for the sanitizer builds (about two hundred large programs to link); gcc
# keeps its own linker otherwise, so that its -flto really links with link-time optimisation.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR TVMXC_SAN_FLAGS)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TVMXC_LINKER_LLD)
  if(TVMXC_LINKER_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# Real fuzzers: every object carries libFuzzer's coverage, so the fuzzers see the libraries
# they drive; only the fuzz programs link libFuzzer itself (fuzz/CMakeLists.txt).
if(TVMXC_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# The coverage the corpora reach, per source line: a replay with LLVM_PROFILE_FILE set writes it.
if(TVMXC_FUZZ_COVERAGE)
  if(NOT TVMXC_LIBFUZZER)
    message(FATAL_ERROR "TVMXC_FUZZ_COVERAGE is a setting of the libFuzzer build (TVMXC_LIBFUZZER)")
  endif()
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# tvmxc_library(<sub>): static library tvmxc_<sub> of every source under the folder.
function(tvmxc_library sub)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tvmxc_${sub} STATIC ${srcs})
  target_include_directories(tvmxc_${sub} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tvmxc_${sub} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

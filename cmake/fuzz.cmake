# libFuzzer targets.
#
#   include(cmake/fuzz.cmake)            # in the top-level CMakeLists.txt, before
#                                        # the components are added
#   zelk_add_fuzzer(name source.cpp ... LIBS lib ... [CORPUS dir] [DICT file])
#
# With -DZELK_FUZZ=ON and clang, every target of the build is compiled with
# libFuzzer's coverage instrumentation and AddressSanitizer and
# UndefinedBehaviorSanitizer, and zelk_add_fuzzer makes an executable that
# links libFuzzer's driver; the target zelk_fuzzers builds them all. Otherwise
# zelk_add_fuzzer does nothing, so components can declare their fuzzers
# unconditionally.
#
# For each fuzzer the build writes fuzzers/<name>.fuzzer in the build directory:
# lines "binary=", "corpus=" (the seed directory, may be empty) and "dict=", read
# by scripts/test.
include_guard(GLOBAL)

option(ZELK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(ZELK_FUZZ_ACTIVE OFF)
if(ZELK_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(ZELK_FUZZ_ACTIVE ON)
    add_compile_options(
      -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer
    )
    add_link_options(-fsanitize=address,undefined)
    # libstdc++ 12 offers <expected> only when __cpp_concepts is 202002L.
    # Clang 16 to 18 implement what it needs (conditionally trivial special
    # members) but still announce 201907L; clang 15 and older do not have it.
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
      message(FATAL_ERROR
        "ZELK_FUZZ needs clang 16 or newer with libstdc++ 12 (std::expected); "
        "configure with CXX=clang++-16")
    elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
      add_compile_options(
        "$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>"
        "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>"
      )
    endif()
  else()
    message(WARNING "ZELK_FUZZ needs clang (CXX=clang++-16); no fuzz targets are built")
  endif()
endif()

if(NOT TARGET zelk_fuzzers)
  add_custom_target(zelk_fuzzers)
endif()

function(zelk_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORPUS;DICT" "LIBS")
  if(NOT ZELK_FUZZ_ACTIVE)
    return()
  endif()
  if(NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zelk_add_fuzzer(${name}): no sources")
  endif()
  set(corpus "")
  if(arg_CORPUS)
    get_filename_component(corpus "${arg_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(dict "")
  if(arg_DICT)
    get_filename_component(dict "${arg_DICT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zelk_fuzzers ${name})
  file(GENERATE
    OUTPUT "${CMAKE_BINARY_DIR}/fuzzers/${name}.fuzzer"
    CONTENT "binary=$<TARGET_FILE:${name}>\ncorpus=${corpus}\ndict=${dict}\n")
endfunction()

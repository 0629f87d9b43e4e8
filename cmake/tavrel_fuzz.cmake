# libFuzzer targets (-DTAVREL_FUZZ=ON, clang 16 or later; scripts/build.sh fuzz).
#
# Every <stem>_fuzz.cc at any depth below a component's folder becomes the
# executable tavrel_<stem>_fuzz, linked with the component's library, so a new
# target needs no CMake edit. Its seed corpus is the folder
# fuzz_corpus/<stem>/ beside the source, when there is one. A CTest entry
# <stem>_fuzz, labelled "fuzz" (left out of CI like "slow"), runs it for
# TAVREL_FUZZ_SECONDS with the inputs it finds kept in the build tree, never
# in the seed folder. `cmake --build build/fuzz --target tavrel_fuzz_targets`
# builds them all; docs/fuzzing.md says how to run one longer.
#
# In a fuzz build the whole tree is compiled with coverage instrumentation
# and AddressSanitizer/UBSan (top-level CMakeLists.txt), so a target links the
# component libraries as they are rather than compiling sources of its own.

set(TAVREL_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz CTest entry runs")
if(TAVREL_FUZZ AND NOT TARGET tavrel_fuzz_targets)
  add_custom_target(tavrel_fuzz_targets)
endif()

# tavrel_fuzz_targets_of(<library>): the fuzz targets of the current component.
function(tavrel_fuzz_targets_of lib)
  if(NOT TAVREL_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(src ${fuzz_sources})
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    set(target tavrel_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(tavrel_fuzz_targets ${target})
    # libFuzzer writes what it finds into the first corpus folder it is given.
    set(found ${CMAKE_CURRENT_BINARY_DIR}/fuzz_found/${stem})
    file(MAKE_DIRECTORY ${found})
    string(REGEX REPLACE "_fuzz$" "" corpus_name ${stem})
    set(corpus "")
    if(IS_DIRECTORY ${dir}/fuzz_corpus/${corpus_name})
      set(corpus ${dir}/fuzz_corpus/${corpus_name})
    endif()
    add_test(NAME ${stem}
             COMMAND ${target} -max_total_time=${TAVREL_FUZZ_SECONDS} -rss_limit_mb=2048
                     -print_final_stats=1 ${found} ${corpus})
    math(EXPR timeout "${TAVREL_FUZZ_SECONDS} * 3 + 60")
    set_tests_properties(${stem} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
  endforeach()
endfunction()

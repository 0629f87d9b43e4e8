# Unity builds: the sources of a target are compiled in batches, each batch one
# translation unit that includes its sources one after another.
#
# Most of the cost of a source here is not its own code but the headers it
# pulls in (asio's coroutine machinery, grpc++, GoogleTest) and the templates
# they instantiate, which every translation unit pays again. A batch pays them
# once. The batch size trades a cold build against an incremental one: a change
# to one source recompiles its whole batch, so batches stay small.
#
# In a batch, every source sees the names the sources before it declared.
# Sources therefore keep their file-local helpers in uniquely named places (an
# anonymous namespace is shared by the whole batch): a helper that two sources
# of one component both need is one helper in a header, not two copies.
# Configure with -DTAVREL_UNITY=OFF to build every source on its own, which
# also shows a source that compiles only thanks to an include of its batch
# neighbour.

option(TAVREL_UNITY "Compile each component's sources in unity batches" ON)
set(TAVREL_UNITY_BATCH 6 CACHE STRING "Sources per unity batch of a component library")
# Test sources share far more than library sources (GoogleTest, the gRPC
# server fixtures, the fake backends and their coroutines), so a larger batch
# saves more there: merging two batches of six env tests into one cut their
# compile time by about 30%.
set(TAVREL_UNITY_TEST_BATCH 12 CACHE STRING "Sources per unity batch of a test executable")

# tavrel_unity(<target> <lib|test>): no-op when TAVREL_UNITY is OFF.
function(tavrel_unity target kind)
  if(TAVREL_UNITY)
    if(kind STREQUAL "test")
      set(batch ${TAVREL_UNITY_TEST_BATCH})
    else()
      set(batch ${TAVREL_UNITY_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${batch})
    # A source included into a batch counts as a header to GCC, which then
    # warns about every coroutine frame that holds a type of the source's
    # anonymous namespace, though the batch is the only place the frame exists.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

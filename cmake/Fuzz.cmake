# Fuzz targets and their replay.
#
# add_fuzz_target(name source... LIBS lib...) builds, from the same sources,
#   name_replay  in every build: the entry point under fuzz/replay_main.cpp, which the suite
#                runs over fuzz/corpus/name/ and fuzz/regressions/name/ (add_fuzz_replay_tests);
#   name         with PICSIFTER_FUZZ (clang): the libFuzzer binary that scripts/fuzz.sh runs.
# So one line in fuzz/CMakeLists.txt adds a target, its replay and its test.

# The largest single allocation an input may cause, checked by the replays of sanitizer builds;
# scripts/fuzz.sh gives libFuzzer the same. Twice the largest block any parser allows itself
# (libjpeg's 512 MiB pool), and below the 1.9 GiB that the PNG finding once asked for.
set(PICSIFTER_FUZZ_MALLOC_LIMIT_MB 1024)
# Seconds for one target's replay of all its seeds and findings, which takes a second at most
# under the sanitizers: a hang, or a time bomb that comes back, fails it; a busy machine does not.
set(PICSIFTER_FUZZ_REPLAY_TIMEOUT 30)

function(add_fuzz_target name)
  cmake_parse_arguments(FT "" "" "LIBS" ${ARGN})
  # The replays' main, compiled once for all of them.
  if(NOT TARGET picsifter_replay_main)
    add_library(picsifter_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_compile_definitions(picsifter_replay_main PRIVATE
      PICSIFTER_FUZZ_MALLOC_LIMIT_MB=${PICSIFTER_FUZZ_MALLOC_LIMIT_MB})
    picsifter_warnings(picsifter_replay_main)
  endif()
  # The target's own files, compiled once for both binaries: the fuzz build instruments every
  # file alike (-fsanitize=fuzzer-no-link, cmake/Sanitizers.cmake), so -fsanitize=fuzzer adds
  # nothing to them but the link of libFuzzer.
  add_library(${name}_objects OBJECT ${FT_UNPARSED_ARGUMENTS})
  target_link_libraries(${name}_objects PRIVATE ${FT_LIBS})
  picsifter_warnings(${name}_objects)

  add_executable(${name}_replay $<TARGET_OBJECTS:${name}_objects>
                                $<TARGET_OBJECTS:picsifter_replay_main>)
  target_link_libraries(${name}_replay PRIVATE ${FT_LIBS})
  set_property(GLOBAL APPEND PROPERTY PICSIFTER_FUZZ_TARGETS ${name})

  if(PICSIFTER_FUZZ)
    add_executable(${name} $<TARGET_OBJECTS:${name}_objects>)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${FT_LIBS})
  endif()
endfunction()

# One test per fuzz target, FuzzReplay.<name>: its replay over whichever of its seed and
# regression folders exist. Adding a folder reconfigures the build, so it is never missed.
function(add_fuzz_replay_tests)
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus)
  set(regressions ${PROJECT_SOURCE_DIR}/fuzz/regressions)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corpus} ${regressions})
  get_property(targets GLOBAL PROPERTY PICSIFTER_FUZZ_TARGETS)
  foreach(name IN LISTS targets)
    set(folders)
    foreach(folder ${corpus}/${name} ${regressions}/${name})
      if(IS_DIRECTORY ${folder})
        list(APPEND folders ${folder})
      endif()
    endforeach()
    add_test(NAME FuzzReplay.${name} COMMAND ${name}_replay ${folders})
    set_tests_properties(FuzzReplay.${name} PROPERTIES
      TIMEOUT ${PICSIFTER_FUZZ_REPLAY_TIMEOUT} LABELS fuzz-replay)
    if(NOT folders)
      # Shown as "Disabled" in every run until the target gets seeds or a finding.
      message(WARNING "fuzz target ${name} has no fuzz/corpus/${name}/ and no "
                      "fuzz/regressions/${name}/: nothing to replay")
      set_tests_properties(FuzzReplay.${name} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

# add_fuzz_target(name source... LIBS lib...): a libFuzzer binary under the sanitizers.
function(add_fuzz_target name)
  cmake_parse_arguments(FT "" "" "LIBS" ${ARGN})
  add_executable(${name} ${FT_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${FT_LIBS})
  picsifter_warnings(${name})
endfunction()

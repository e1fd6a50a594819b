# Sanitizers apply to every target of the build, libraries and tests alike. These builds run the
# whole suite: -O1 (after the build type's flags, so it wins) roughly halves its time against -O0
# and keeps stack traces readable.
if(PICSIFTER_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PICSIFTER_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=thread)
endif()
if(PICSIFTER_FUZZ)
  # Coverage instrumentation for every library the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

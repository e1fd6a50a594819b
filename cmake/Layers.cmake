# picsifter_headers(target folder): makes the headers of folder (relative to the project root)
# reachable as "folder/name.h" from target and from whatever links it, and from nowhere else.
# Each target gets an include root of its own in the build tree that holds one link, to its
# folder; so an include resolves only through a target that is linked, and a layer that
# includes a header it does not link fails to compile.
function(picsifter_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

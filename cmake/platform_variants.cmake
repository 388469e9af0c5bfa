# Copies of a library built from the same sources as it with other settings:
# the platform with the plain file services (the reference the fast build is
# compared with), or instrumented for the fuzzers. The sources are read from
# the target itself, so a file added to its list is in every copy too.

# The sources of target as absolute paths (generator expressions kept as they are).
function(kavrin_absolute_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(absolute)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      list(APPEND absolute "${source}")
    else()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
      list(APPEND absolute ${path})
    endif()
  endforeach()
  set(${out} ${absolute} PARENT_SCOPE)
endfunction()

# Copies how target was built (include paths, definitions, options, links)
# onto copy.
function(kavrin_copy_build_properties target copy)
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS
                   COMPILE_FEATURES LINK_OPTIONS INTERFACE_LINK_OPTIONS LINK_LIBRARIES
                   INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${copy} PROPERTY ${property} "${value}")
    endif()
  endforeach()
endfunction()

# kavrin_library_variant(name OF library [SWAP regex replacement ...]
#                        [DEFINITIONS ...] [COMPILE_OPTIONS ...])
# A static library name made of library's sources, built as library is, with
# the given definitions and options added to its own compilation only. Each
# SWAP pair replaces, in the sources' absolute paths, what regex matches; a
# regex that matches no source stops the configuration, so that a renamed
# file cannot quietly leave the copy built as the original.
function(kavrin_library_variant name)
  cmake_parse_arguments(arg "" "OF" "SWAP;DEFINITIONS;COMPILE_OPTIONS" ${ARGN})
  if(NOT arg_OF OR NOT TARGET ${arg_OF})
    message(FATAL_ERROR "kavrin_library_variant(${name}): OF names no target")
  endif()
  kavrin_absolute_sources(${arg_OF} sources)
  list(LENGTH arg_SWAP swaps)
  math(EXPR odd "${swaps} % 2")
  if(odd)
    message(FATAL_ERROR "kavrin_library_variant(${name}): SWAP takes pairs")
  endif()
  while(arg_SWAP)
    list(POP_FRONT arg_SWAP regex replacement)
    set(matched ${sources})
    list(FILTER matched INCLUDE REGEX "${regex}")
    if(NOT matched)
      message(FATAL_ERROR "kavrin_library_variant(${name}): no source of ${arg_OF} matches ${regex}")
    endif()
    list(TRANSFORM sources REPLACE "${regex}" "${replacement}")
  endwhile()
  # Several sources may give way to one.
  list(REMOVE_DUPLICATES sources)
  add_library(${name} STATIC ${sources})
  kavrin_copy_build_properties(${arg_OF} ${name})
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${arg_COMPILE_OPTIONS})
  endif()
endfunction()

# quarrion_module: the one way a folder of the repository becomes a target.
#
#   quarrion_module(NAME <target>
#                   [TYPE STATIC|SHARED|EXECUTABLE]   # STATIC when left out
#                   [SOURCES <file>...]               # every .cpp under the calling folder when left out
#                   [EXCLUDE <file>...]               # files (relative to the folder) left out of that glob
#                   [DEPENDS <target>...])            # what the target uses; libraries pass it on
#
# Called from the module's own CMakeLists.txt, e.g. in net/:
#   quarrion_module(NAME quarrion_net DEPENDS quarrion_foundation quarrion_platform)
# and for a program:
#   quarrion_module(NAME crawl-bench TYPE EXECUTABLE SOURCES crawl_bench.cpp DEPENDS quarrion_engine)
#
# Headers are included as "<folder>/<file>.h". A library does not export the
# repository root: it exports a folder of its own holding one link, named as
# its source folder, to that folder. So a module sees its own headers and those
# of the modules it depends on, and an include that points up the layers does
# not compile (tests/layering.sh checks the sources as well).
function(quarrion_module)
  cmake_parse_arguments(PARSE_ARGV 0 mod "" "NAME;TYPE" "SOURCES;EXCLUDE;DEPENDS")
  if(NOT mod_NAME)
    message(FATAL_ERROR "quarrion_module: NAME is required")
  endif()
  if(mod_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quarrion_module(${mod_NAME}): unknown arguments ${mod_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT mod_TYPE)
    set(mod_TYPE STATIC)
  endif()

  if(mod_SOURCES)
    set(sources ${mod_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(ex ${mod_EXCLUDE})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
    endforeach()
  endif()

  if(mod_TYPE STREQUAL "EXECUTABLE")
    add_executable(${mod_NAME} ${sources})
    target_link_libraries(${mod_NAME} PRIVATE ${mod_DEPENDS})
  elseif(mod_TYPE STREQUAL "STATIC" OR mod_TYPE STREQUAL "SHARED")
    add_library(${mod_NAME} ${mod_TYPE} ${sources})
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(include_root ${PROJECT_BINARY_DIR}/module-include/${mod_NAME})
    file(MAKE_DIRECTORY ${include_root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${folder} SYMBOLIC)
    target_include_directories(${mod_NAME} PUBLIC ${include_root})
    target_link_libraries(${mod_NAME} PUBLIC ${mod_DEPENDS})
  else()
    message(FATAL_ERROR "quarrion_module(${mod_NAME}): TYPE must be STATIC, SHARED or EXECUTABLE")
  endif()
endfunction()

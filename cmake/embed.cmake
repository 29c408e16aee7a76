# tavermoss_embed(<target> <namespace-symbol> <base-dir> <files...> [PARTS <parts...>])
#
# Compiles the given files into <target> as a sorted table of (path relative to
# <base-dir>, bytes). The generated source defines
#   std::span<const tavermoss::base::embed::File> <symbol>();
# PARTS are the files that scripts include ("// @include", see embed_gen.cmake): written
# into the scripts, never embedded on their own. Regenerated whenever a file or part
# changes.
function(tavermoss_embed target symbol base_dir)
  if(NOT TARGET ${target})
    return()  # the package was skipped while its files are being written (package.cmake)
  endif()
  cmake_parse_arguments(PARSE_ARGV 3 EMBED "" "" "PARTS")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cpp")
  set(files ${EMBED_UNPARSED_ARGUMENTS})
  list(SORT files)
  set(abs_files)
  foreach(f IN LISTS files EMBED_PARTS)
    list(APPEND abs_files "${base_dir}/${f}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} -DBASE=${base_dir}
            "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_link_libraries(${target} PUBLIC tavermoss_base_embed)
endfunction()

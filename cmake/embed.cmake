# tavermoss_embed(<target> <namespace-symbol> <base-dir> <files...>)
#
# Compiles the given files into <target> as a sorted table of (path relative to
# <base-dir>, bytes). The generated source defines
#   std::span<const tavermoss::base::embed::File> <symbol>();
# Regenerated whenever one of the files changes.
function(tavermoss_embed target symbol base_dir)
  if(NOT TARGET ${target})
    return()  # the package was skipped while its files are being written (package.cmake)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cpp")
  set(files ${ARGN})
  list(SORT files)
  set(abs_files)
  foreach(f IN LISTS files)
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

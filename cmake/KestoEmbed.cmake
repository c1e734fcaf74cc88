# kesto_embed_directory(<target> <folder> <symbol>)
# Compiles every file below <folder> into <target> as a table `kesto::core::embedded::<symbol>` of
# {relative path, contents} (see core/kesto-core/context/embedded_files.h), ordered as a depth-first
# walk that takes a folder's files before its subfolders. The table is regenerated when a file
# is added, removed or changed.
#
# kesto_embed_file(<target> <file> <symbol>)
# The same for one (possibly generated) file, as a table of one entry named after the file.
set(KESTO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(kesto_embed_directory target folder symbol)
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DSYMBOL=${symbol} -DOUT=${out} -P ${KESTO_EMBED_SCRIPT}
    DEPENDS ${files} ${KESTO_EMBED_SCRIPT}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

function(kesto_embed_file target file symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFILE=${file} -DSYMBOL=${symbol} -DOUT=${out} -P ${KESTO_EMBED_SCRIPT}
    DEPENDS ${file} ${KESTO_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

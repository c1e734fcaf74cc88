# Generates the contract code twice, under different string hash seeds, and compares both outputs
# with each other and with the files the build compiled.
# Arguments: PYTHON, GENERATOR, SCHEMA, BUILT (the build's generated directory), WORK.
string(RANDOM LENGTH 12 suffix)
set(root "${WORK}/determinism-${suffix}")

function(generate into seed)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONHASHSEED=${seed}
            ${PYTHON} ${GENERATOR} --schema ${SCHEMA} --out ${into}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE "${root}")
    message(FATAL_ERROR "generation into ${into} failed: ${result}")
  endif()
endfunction()

generate("${root}/first" 1)
generate("${root}/second" 4242)

file(GLOB generated RELATIVE "${root}/first" "${root}/first/*")
file(GLOB built RELATIVE "${BUILT}" "${BUILT}/*")
list(SORT generated)
list(SORT built)
set(failures "")
if(NOT generated STREQUAL built)
  string(APPEND failures "files differ: generated '${generated}', built '${built}'\n")
endif()
foreach(name IN LISTS generated)
  foreach(other "${root}/second" "${BUILT}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${root}/first/${name}"
                            "${other}/${name}"
                    RESULT_VARIABLE different)
    if(NOT different EQUAL 0)
      string(APPEND failures "${name} differs from ${other}/${name}\n")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${root}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

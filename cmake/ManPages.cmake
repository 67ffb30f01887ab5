# tq_man_page(PROGRAM "WHAT IT DOES")
# The manual page of an installed program, section 1, made by help2man from
# the program's own --help and --version: the program's help text is the
# one source of its page, so the two never disagree. WHAT IT DOES is the
# page's NAME line (lower case, no full stop). The page is gzipped as
# Debian wants it and installed with the programs (component "runtime").
# Without help2man (Debian package help2man) the pages are left out, with a
# warning at configure time.
find_program(TQ_HELP2MAN help2man)
if(NOT TQ_HELP2MAN)
  message(WARNING "help2man not found (Debian: help2man): the install and the Debian package get no man pages")
endif()
set(TQ_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${TQ_MAN_DIR})
add_custom_target(tq_man_pages ALL)

function(tq_man_page program what)
  if(NOT TQ_HELP2MAN)
    return()
  endif()
  set(page ${TQ_MAN_DIR}/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${TQ_HELP2MAN} --no-info --section=1 --name=${what} --output=${page} $<TARGET_FILE:${program}>
    # -n: no name or time stamp in the archive, so a rebuild gives the same bytes.
    COMMAND gzip -9nf ${page}
    DEPENDS ${program}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  add_custom_target(tq_man_${program} DEPENDS ${page}.gz)
  add_dependencies(tq_man_pages tq_man_${program})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endfunction()

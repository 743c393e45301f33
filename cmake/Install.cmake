# ---- Install: cmake --install build [--prefix PREFIX] ------------------------
# The two programs into bin/, the default model where instrument-classify looks for
# it (DEFAULT_MODEL_INSTALL_DIR), a manual page for each, and bash and zsh completions.
# The manual pages are made while installing, by help2man from the installed
# program's own --help (the one source of both), so the page names the model where
# the install put it.
install(TARGETS coreml-helper instrument-classify RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/models/instrument-family/ DESTINATION ${DEFAULT_MODEL_INSTALL_DIR})

set(BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "Where bash-completion loads completions from, below the prefix")
set(ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
    CACHE STRING "A folder of zsh's fpath, below the prefix")
set(completions ${CMAKE_SOURCE_DIR}/packaging/completions)
install(FILES ${completions}/instrument-classify.bash DESTINATION ${BASH_COMPLETION_DIR} RENAME instrument-classify)
install(FILES ${completions}/coreml-helper.bash DESTINATION ${BASH_COMPLETION_DIR} RENAME coreml-helper)
install(FILES ${completions}/_instrument-classify ${completions}/_coreml-helper DESTINATION ${ZSH_COMPLETION_DIR})

set(man_source ${CMAKE_SOURCE_DIR}/packaging/man)
set(man_build ${CMAKE_BINARY_DIR}/man)
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(program instrument-classify coreml-helper)
    execute_process(
      COMMAND bash \"${CMAKE_SOURCE_DIR}/scripts/make-man.sh\" \"\${bin}/\${program}\"
              \"${man_source}/\${program}.h2m\" \"${man_build}/\${program}.1\"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
       FILES \"${man_build}/instrument-classify.1\" \"${man_build}/coreml-helper.1\")
")
# ---- end of install ---------------------------------------------------------

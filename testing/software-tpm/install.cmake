# SPDX-License-Identifier: Apache-2.0
# Install rules of the harness as the command tavek-tpm-sim (component
# `sim`): the front command in <bindir>, and the very `run`, `provision` and
# daemon the tests use in <libexecdir>/tavek-tpm-sim/.
set(TAVEK_SIM_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tavek-tpm-sim)
file(RELATIVE_PATH TAVEK_SIM_BIN_TO_LIBEXEC
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${TAVEK_SIM_LIBEXEC_DIR})
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBEXECDIR}")
  file(RELATIVE_PATH TAVEK_SIM_BIN_TO_LIBEXEC ${CMAKE_INSTALL_FULL_BINDIR} ${TAVEK_SIM_LIBEXEC_DIR})
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tavek-tpm-sim.in ${CMAKE_CURRENT_BINARY_DIR}/tavek-tpm-sim @ONLY)

install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/tavek-tpm-sim
  DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
install(PROGRAMS run provision sim_support.sh
  DESTINATION ${TAVEK_SIM_LIBEXEC_DIR} COMPONENT sim)
install(TARGETS tavek-swtpm-fuse
  RUNTIME DESTINATION ${TAVEK_SIM_LIBEXEC_DIR} COMPONENT sim)

# Its manual page, tavek-tpm-sim(1), from the scdoc source in man/ (unless
# the manual pages are switched off with TAVEK_MANPAGES=OFF).
find_program(TAVEK_SCDOC scdoc)
if(TAVEK_MANPAGES STREQUAL "OFF")
  message(STATUS "TAVEK_MANPAGES=OFF: tavek-tpm-sim(1) is not built")
elseif(TAVEK_SCDOC)
  set(tavek_sim_page ${CMAKE_CURRENT_BINARY_DIR}/tavek-tpm-sim.1)
  set(tavek_sim_page_source ${PROJECT_SOURCE_DIR}/man/tavek-tpm-sim.1.scd)
  add_custom_command(OUTPUT ${tavek_sim_page}
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3\"" scdoc ${TAVEK_SCDOC} ${tavek_sim_page_source} ${tavek_sim_page}
    DEPENDS ${tavek_sim_page_source}
    COMMENT "Generating manual page tavek-tpm-sim.1"
    VERBATIM)
  add_custom_target(tavek_sim_man_page ALL DEPENDS ${tavek_sim_page})
  install(FILES ${tavek_sim_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
else()
  message(STATUS "scdoc not found: tavek-tpm-sim(1) is not built")
endif()
